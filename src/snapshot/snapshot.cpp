// The snapshot builder (tree 0 alone, then parallel parse batches fed to the interner), and the
// hand-over of a Snapshot to the distance engine.
#include "snapshot/snapshot.hpp"

#include <algorithm>
#include <utility>

#include "snapshot/leaves.hpp"
#include "snapshot/newick.hpp"
#include "support/parallel.hpp"

namespace kestrova {

namespace {

// Texts and parse results of one batch stay within this many bytes by tree 0's estimate.
constexpr std::uint64_t kBatchBytes = 16'777'216;
constexpr std::uint64_t kMaxBatchTrees = 4096;

template <class T>
void free_vector(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

const TranslateMap& map_of(const SourceItem& item) {
  check(item.map != nullptr, "a source item without a translate map");
  return *item.map;
}

// Reading one byte of Newick text into split records, as measured on posterior samples and on
// random trees.
constexpr std::uint64_t kNanosPerTextByte = 12;

// Everything after tree 0's pull. The caller releases the source once this returns, so every
// local here (names, keys, index, interner, batches) is gone before the source is.
Result<Snapshot> build_from_first_item(TreeSource& source, SourceItem first,
                                       const BuildOptions& options) {
  Result<std::vector<std::string>> raw_names =
      collect_first_tree_leaf_names(first.text, map_of(first));
  if (!raw_names) return std::move(raw_names).take_error();
  Result<std::vector<std::string>> numbered = number_leaves(std::move(raw_names).value());
  if (!numbered) return std::move(numbered).take_error();
  std::vector<std::string> leaf_names = std::move(numbered).value();

  const std::uint64_t n_leaves = leaf_names.size();
  std::vector<Key128> leaf_keys = generate_leaf_keys(n_leaves);
  LeafIndex leaf_index = build_leaf_index(leaf_names);
  const ParseContext context{&leaf_keys, n_leaves, total_key(leaf_keys), &leaf_index,
                             options.rooted};

  Result<ParsedTree> tree0 = parse_tree_splits(first.text, map_of(first), 0, context);
  if (!tree0) return std::move(tree0).take_error();

  const std::uint64_t batch_size =
      options.batch_size != 0
          ? options.batch_size
          : parse_batch_size(parallel::thread_count(), first.text.size(),
                             tree0.value().entries.size(), tree0.value().leaf_order.size());
  std::string().swap(first.text);

  check(n_leaves <= UINT32_MAX, "more leaves than 32-bit leaf numbers");
  SplitInterner interner = new_split_interner(
      n_leaves, {options.rooted, options.keep_lengths, options.keep_clades});
  interner.max_splits = options.max_splits;
  interner.max_clade_leaves = options.max_clade_leaves;

  {
    const ParsedTree parsed0 = std::move(tree0).value();
    Status interned = intern_batch(interner, std::span<const ParsedTree>(&parsed0, 1));
    if (!interned) return std::move(interned).take_error();
  }

  // The texts and parsed trees of a batch keep their room for the next batch, which then
  // writes into memory already touched instead of faulting fresh pages in; all of it goes when
  // the build returns.
  std::vector<SourceItem> items;
  std::vector<ParsedTree> parsed;
  std::uint64_t base = 1;
  for (;;) {
    const std::size_t count = source.pull_batch(items, batch_size);
    // A Python error raised while pulling outranks anything in the batch, even a tree before
    // it that would not parse: the caller raises it, so nothing here is looked at.
    if (source.has_parked_error()) return Snapshot{};
    if (count == 0) break;
    std::uint64_t text_bytes = 0;
    for (std::size_t p = 0; p < count; ++p) {
      map_of(items[p]);
      text_bytes += items[p].text.size();
    }
    if (parsed.size() < count) parsed.resize(count);

    Status read = parallel::try_for_each(
        count, parallel::Work::of(text_bytes, kNanosPerTextByte), [&](std::size_t p) {
          return parse_tree_splits_into(items[p].text, *items[p].map, base + p, context,
                                        parsed[p]);
        });
    base += count;
    if (!read) return std::move(read).take_error();

    Status interned = intern_batch(interner, std::span<const ParsedTree>(parsed).first(count));
    if (!interned) return std::move(interned).take_error();
  }
  free_vector(items);
  free_vector(parsed);

  Result<Snapshot> snapshot = finish_interner(std::move(interner), std::move(leaf_names));
  LeafIndex().swap(leaf_index);
  free_vector(leaf_keys);
  return snapshot;
}

}  // namespace

// All in 64-bit unsigned arithmetic with the remainders dropped. T = b0 x t is compared by
// division so that no product can wrap; per x t never exceeds max(4096, t).
std::uint64_t parse_batch_size(std::uint64_t threads, std::uint64_t text_bytes,
                               std::uint64_t records, std::uint64_t leaves) {
  const std::uint64_t t = threads == 0 ? 1 : threads;
  std::uint64_t b0 = text_bytes + 32 * records + 4 * leaves;
  if (b0 == 0) b0 = 1;
  std::uint64_t per = 1;
  if (b0 <= kBatchBytes / t) {
    const std::uint64_t total = b0 * t;
    per = std::min(kBatchBytes / total, std::max<std::uint64_t>(kMaxBatchTrees / t, 1));
  }
  return per * t;
}

Result<Snapshot> build_snapshot_from_iter(std::unique_ptr<TreeSource> source,
                                          const BuildOptions& options) {
  check(source != nullptr, "build_snapshot_from_iter without a source");
  SourceItem first;
  if (!source->pull(first)) {
    source.reset();
    return Snapshot{};
  }
  Result<Snapshot> result = build_from_first_item(*source, std::move(first), options);
  source.reset();
  return result;
}

DistanceInput snapshot_into_distance_input(Snapshot snapshot) {
  free_vector(snapshot.clades.items);
  free_vector(snapshot.clades.ends);
  free_vector(snapshot.leaf_names);
  return DistanceInput{OwnedOrLent<InternedTree>::owned(std::move(snapshot.trees)),
                       OwnedOrLent<std::uint32_t>::owned(std::move(snapshot.support))};
}

DistanceInput lend_distance_input(const Snapshot& snapshot) {
  return DistanceInput{OwnedOrLent<InternedTree>::lent(snapshot.trees),
                       OwnedOrLent<std::uint32_t>::lent(snapshot.support)};
}

void drop_snapshot(Snapshot& snapshot) {
  drop_interned_trees(snapshot.trees);
  free_vector(snapshot.clades.items);
  free_vector(snapshot.clades.ends);
  free_vector(snapshot.support);
  free_vector(snapshot.leaf_names);
}

}  // namespace kestrova
