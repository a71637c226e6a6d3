// Placeholder until written.
#include "distances/weighted.hpp"
