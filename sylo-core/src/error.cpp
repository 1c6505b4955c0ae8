#include "sylo/core/error.hpp"
