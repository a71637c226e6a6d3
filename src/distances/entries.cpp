// Placeholder until written.
#include "distances/entries.hpp"
