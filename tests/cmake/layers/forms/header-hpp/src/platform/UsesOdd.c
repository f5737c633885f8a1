#include "platform/Odd.hpp"
