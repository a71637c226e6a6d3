// Placeholder until written.
#include "distances/postings.hpp"
