#pragma once

// kBinary is the agent under test, where the build put it.
inline constexpr char kBinary[] = VELMORA_BINARY;
