#include "matching/ground_search.h"

#include <algorithm>
#include <numeric>

#include "logx.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {
namespace {

// Groups of photos joined by pairs, as a union-find forest.
struct Groups {
  std::vector<size_t> parent;

  explicit Groups(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), size_t{0}); }

  size_t root(size_t p) {
    while (parent[p] != p) p = parent[p] = parent[parent[p]];
    return p;
  }

  void join(size_t a, size_t b) {
    const size_t ra = root(a), rb = root(b);
    if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
  }
};

// The root of the largest group of at least two photos (the lowest-numbered of equal ones);
// nothing when no pair joins two photos.
std::optional<size_t> largest_group(Groups& groups, std::span<const PhotoPair> matched) {
  std::vector<size_t> size(groups.parent.size(), 0);
  for (size_t p = 0; p < size.size(); ++p) ++size[groups.root(p)];
  std::optional<size_t> best;
  for (size_t p = 0; p < size.size(); ++p)
    if (size[p] >= 2 && (!best || size[p] > size[*best])) best = p;
  return matched.empty() ? std::nullopt : best;
}

bool is_listed(std::span<const PhotoPair> list, PhotoPair pair) {
  return std::find(list.begin(), list.end(), pair) != list.end();
}

// The photos outside the group rooted at `block` (every photo when there is none).
std::vector<size_t> outside_of(Groups& groups, std::optional<size_t> block) {
  std::vector<size_t> out;
  for (size_t p = 0; p < groups.parent.size(); ++p)
    if (!block || groups.root(p) != *block) out.push_back(p);
  return out;
}

}  // namespace

std::vector<size_t> photos_outside_block(size_t photo_count, std::span<const PhotoPair> matched) {
  Groups groups(photo_count);
  for (const auto& [i, j] : matched) groups.join(i, j);
  return outside_of(groups, largest_group(groups, matched));
}

std::vector<PairMatch> match_over_lower_ground(const MatchContext& ctx, std::span<const FeatureSet> features,
                                               std::span<const PhotoPair> matched, size_t neighbors,
                                               size_t threads) {
  const size_t n = ctx.photos.images.size();
  std::vector<PairMatch> found;
  if (n < 2) return found;
  Groups groups(n);
  for (const auto& [i, j] : matched) groups.join(i, j);
  std::optional<size_t> block = largest_group(groups, matched);
  const std::vector<size_t> outside = outside_of(groups, block);
  if (outside.empty()) return found;
  std::vector<PhotoPair> done(matched.begin(), matched.end());
  const auto in_block = [&](size_t p) { return block && groups.root(p) == groups.root(*block); };
  // The search may try as many pairs as the first pass did: a folder that also holds another
  // site would otherwise have every photo of it tried against the block at every plane.
  size_t budget = std::max(ctx.pairs.size(), MIN_SEARCH_PAIRS);
  for (size_t p : outside) {
    if (budget == 0) {
      logf("  search for lower ground ended after {} pairs", std::max(ctx.pairs.size(), MIN_SEARCH_PAIRS));
      break;
    }
    if (in_block(p)) continue;  // joined through a photo searched before it
    const double camera = ctx.photos.positions[p][2];
    const double depth = std::max(camera - ctx.ground_height, GROUND_SEARCH_MIN_DEPTH_M);
    for (double factor : GROUND_DEPTH_FACTORS) {
      MatchContext lower = ctx;
      lower.ground_height = camera - factor * depth;
      // Pairs that would join the photo to the block (to any photo while there is none).
      std::vector<PhotoPair> tried;
      for (const PhotoPair& pair : select_pairs(ctx.photos, neighbors, lower.ground_height)) {
        const size_t other = pair.first == p ? pair.second : pair.first;
        if ((pair.first == p || pair.second == p) && (!block || in_block(other)) && !is_listed(done, pair) &&
            tried.size() < budget)
          tried.push_back(pair);
      }
      if (tried.empty()) continue;
      budget -= tried.size();
      std::vector<std::optional<PairMatch>> results = par_map(tried.size(), threads, [&](size_t k) {
        const auto [i, j] = tried[k];
        return match_pair(lower, i, j, features[i], features[j]);
      });
      size_t ties = 0, pairs = 0;
      for (size_t k = 0; k < tried.size(); ++k) {
        if (!results[k]) continue;
        groups.join(tried[k].first, tried[k].second);
        if (!block) block = p;
        done.push_back(tried[k]);
        ties += results[k]->n;
        ++pairs;
        found.push_back(std::move(*results[k]));
      }
      if (pairs > 0)
        logf("  {} matched over ground {:.0} m below its camera: {} pair(s), {} tie points",
             ctx.photos.images[p].path.filename().string(), factor * depth, pairs, ties);
      if (in_block(p) || budget == 0) break;
    }
  }
  return found;
}

}  // namespace tsl
