/*
 * Computes the radio's power steps as watt texts during static initialisation and finds encryption
 * profiles by exact, case-sensitive name.
 */
#include "silvus/silvus_tables.h"

#include <fmt/format.h>

#include <cmath>

namespace {

std::array<std::string, 31> make_power_steps() {
  std::array<std::string, 31> steps;
  // For example, 30 dBm gives index 20 and the text "1.000".
  for (int dbm = 10; dbm <= 40; ++dbm)
    steps[static_cast<std::size_t>(dbm - 10)] = fmt::format("{:.3f}", std::pow(10.0, dbm / 10.0) / 1000.0);
  return steps;
}

}  // namespace

const std::array<std::string, 31> silvus_power_steps = make_power_steps();

const SilvusEncryptionProfile* find_silvus_profile(const std::string& name) {
  for (const auto& profile : silvus_encryption_profiles)
    if (name == profile.name) return &profile;
  return nullptr;
}
