// kestrova_gen: writes a seeded benchmark tree set, one Newick tree per line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "generate.hpp"

namespace {

// Base-10 parse that fails if no digit is read or anything follows the number: "12x" and "" are
// both refused.
bool parse_count(const char* text, unsigned long long& out) {
  char* end = nullptr;
  out = std::strtoull(text, &end, 10);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrova::bench;
  // Exactly five arguments are needed; misuse exits with status 2.
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s posterior|uniform N_TREES N_LEAVES SEED OUT.nwk\n", argv[0]);
    return 2;
  }
  const auto kind = parse_tree_set_kind(argv[1]);
  unsigned long long trees = 0, leaves = 0, seed = 0;
  // Zero leaves is refused, but zero trees is accepted and writes an empty file.
  if (!kind || !parse_count(argv[2], trees) || !parse_count(argv[3], leaves) ||
      !parse_count(argv[4], seed) || leaves == 0) {
    std::fprintf(stderr, "%s: bad arguments (kind posterior|uniform, counts positive)\n", argv[0]);
    return 2;
  }
  // Binary mode writes each '\n' unchanged.
  std::FILE* out = std::fopen(argv[5], "wb");
  if (out == nullptr) {
    std::perror(argv[5]);
    return 1;
  }
  for (const std::string& text : generate_newick_trees({*kind, trees, leaves, seed})) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
  }
  // Buffered write errors may only show at close, so its result is checked.
  if (std::fclose(out) != 0) {
    std::perror(argv[5]);
    return 1;
  }
  return 0;
}
