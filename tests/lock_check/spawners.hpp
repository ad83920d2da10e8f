// Functions of held_locks.cpp that other files could call: one that spawns says so here.
#pragma once

#include "base/lock.hpp"

namespace vz::lockcheck {

VZ_SPAWNS void start_worker();
VZ_SPAWNS void restart();
void forgets();
void declared_later();
VZ_SPAWNS void defined_elsewhere();

}  // namespace vz::lockcheck
