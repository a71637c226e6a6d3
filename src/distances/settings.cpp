// Placeholder until written.
#include "distances/settings.hpp"
