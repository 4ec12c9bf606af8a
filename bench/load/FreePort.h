#pragma once
// A TCP port that nothing listens on at the moment, for a program that must be told its port.

#include <cstdint>

// 0 when none could be found. The port is free on every local address (the relay listens on all
// of them), but another program could take it before ours does.
uint16_t FindFreePort();
