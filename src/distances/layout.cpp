// Placeholder until written.
#include "distances/layout.hpp"
