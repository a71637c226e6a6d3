// Implemented with the Newick reader.
#include "support/decimal.hpp"
