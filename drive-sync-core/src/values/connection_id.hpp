#pragma once

#include "values/uuid.hpp"

namespace zimbrel::core {

// A connection's id: a random time-ordered UUID that names its folder and its device-token key.
using ConnectionId = Uuid;

}  // namespace zimbrel::core
