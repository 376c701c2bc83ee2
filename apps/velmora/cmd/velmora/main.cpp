#include "entry.hpp"

int main(int argc, char** argv) { return velmora::entry(argc, argv); }
