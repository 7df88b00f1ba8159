// Account constants shared by login, signup and recovery.
#pragma once

#include <chrono>
#include <cstddef>

namespace larderlyGlobal {

using namespace std::chrono_literals;

// Counts raw bytes: 32 bytes are 256 bits, and written as hex they take 64 characters.
inline constexpr size_t CLIENT_TOKEN_LENGTH = 32;  // bytes
inline constexpr int CLIENT_LOGIN_TOKEN_VALID_HOURS = 3;
// Written separately from CLIENT_LOGIN_TOKEN_VALID_HOURS, not derived from it, so both must change
// together.
inline constexpr std::chrono::seconds CLIENT_LOGIN_TOKEN_VALID_PERIOD = 3h;
inline constexpr int CLIENT_MAX_LOGIN_ATTEMPTS = 5;
inline constexpr std::chrono::seconds CLIENT_LOGIN_LOCKOUT = 15min;
inline constexpr int CLIENT_EMAIL_VERIFY_CODE_DIGITS = 6;
inline constexpr int CLIENT_EMAIL_VERIFY_MAX_WRONG = 5;
inline constexpr std::chrono::seconds CLIENT_EMAIL_VERIFY_VALID_PERIOD = 24h;
inline constexpr std::chrono::seconds CLIENT_PASSWORD_RESET_TOKEN_VALID_PERIOD = 30min;

}  // namespace larderlyGlobal
