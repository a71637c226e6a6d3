// Placeholder until written.
#include "distances/matrix.hpp"
