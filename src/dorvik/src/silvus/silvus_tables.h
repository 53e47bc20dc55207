#pragma once

// Fixed tables of the Silvus radio: channel frequencies, bandwidths, TX power steps, encryption
// profiles and the address prefixes tried when no radio address is configured.

#include <array>
#include <cstdint>
#include <string>

struct SilvusEncryptionProfile {
  const char* name;
  const char* first;   // first parameter of "enc_profile"
  const char* second;  // second parameter of "enc_profile"
};

inline constexpr std::array<int32_t, 17> silvus_frequencies{
    2210, 2220, 2240, 2260, 2280, 2300, 2320, 2340, 2360, 2380, 2385, 2390, 2420, 2440, 2452, 2480, 2490};
inline constexpr std::array<int32_t, 3> silvus_bandwidths{5, 10, 20};

// Watts for 10 dBm to 40 dBm, indexed by dBm - 10, with three decimals.
extern const std::array<std::string, 31> silvus_power_steps;

inline constexpr std::array<SilvusEncryptionProfile, 4> silvus_encryption_profiles{{
    {"DES ECB 64", "28", "64"},
    {"AES ECB 256", "0", "256"},
    {"AES ECB 128", "0", "128"},
    {"AES GCM 256", "27", "256"},
}};

inline constexpr std::array<const char*, 2> silvus_ip_prefixes{"10.16", "10.1"};

// The profile of that name, or null.
const SilvusEncryptionProfile* find_silvus_profile(const std::string& name);
