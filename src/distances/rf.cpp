// Placeholder until written.
#include "distances/rf.hpp"
