#pragma once
// The random source of the rendezvous service: connection IDs and relay session IDs.
#include <random>

namespace vz::rendezvous {

// This thread's generator, seeded once from the system's random device.
std::mt19937_64& rng();

}  // namespace vz::rendezvous
