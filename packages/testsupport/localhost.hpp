#pragma once

#include <gtest/gtest.h>

namespace testsupport {

// localhostResolves succeeds when the name "localhost" resolves to 127.0.0.1, and otherwise fails
// with a message that says so. A test that dials or binds "localhost" asserts it first, so that a
// system without the name (a minimal image has no /etc/hosts) fails at once and says why, instead
// of failing later on a lookup error or waiting for a connection that never comes. The lookup is
// made once per process.
//
//   ASSERT_TRUE(testsupport::localhostResolves());
::testing::AssertionResult localhostResolves();

}  // namespace testsupport
