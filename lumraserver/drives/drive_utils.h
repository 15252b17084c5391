// Small utilities of the drive layer and its neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Whole seconds of the monotonic clock (the simulated clock on the stand-in).
int64_t steady_seconds();

// XORs the buffer with the keystream of Marsaglia's xorshift64 (13, 7, 17) started at seed:
// whole 8-byte words with the state after each step (little-endian), a tail of 1 to 7 bytes
// with the bytes of one more step from the most significant down. Applying it twice with the
// same seed restores the buffer.
void xorshift_scramble(void* buffer, size_t length, uint64_t seed);

// Appends the tokens between runs of delimiter characters (empty tokens skipped, as strtok
// does); a text without any token is appended whole. The list is not cleared.
void split_string(const std::string& text, const std::string& delimiters,
                  std::vector<std::string>& out);
