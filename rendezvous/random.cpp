/*
 * Keeps one generator per thread, built on the first call there, so callers need no lock.
 */
#include "rendezvous/random.hpp"

namespace vz::rendezvous {

std::mt19937_64& rng() {
    thread_local std::mt19937_64 engine{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    return engine;
}

}  // namespace vz::rendezvous
