#include "drivers/matching_stage.h"

#include <algorithm>

#include "drivers/feature_stage.h"
#include "logx.h"
#include "sysmon.h"
#include "util/text.h"
#include "matching/ground_search.h"
#include "matching/tie_files.h"
#include "util/par.h"

namespace tsl {
namespace {

void warn_damaged_features(std::span<const FeatureSet> features, std::span<const ImageMeta> images) {
  for (size_t p = 0; p < features.size(); ++p)
    if (auto why = feature_set_fault(features[p]))
      logf("  warning: features of {} are damaged ({}): its pairs get no ties", images[p].path.filename().string(),
           *why);
}


// Names and logs the photos the heading check turned.
void log_turned(std::span<const size_t> turned, std::span<const ImageMeta> images, std::string_view why) {
  for (size_t p : turned)
    logf("  heading check: {} turned by 180° ({})", images[p].path.filename().string(), why);
}

// Names and logs the photos whose headings the check set right, by the change of the heading
// in whole degrees, clockwise as yaws are recorded (a turn of the image's right direction
// towards its up direction turns the heading anticlockwise).
void log_corrected(std::span<const HeadingCorrection> corrected, std::span<const ImageMeta> images,
                   std::string_view why) {
  for (const HeadingCorrection& c : corrected)
    logf("  heading check: {} turned by {:+.0}° ({})", images[c.photo].path.filename().string(),
         -c.turn_rad * 57.29577951308232, why);
}

// Photos that take part in some candidate pair but in no matched one.
std::vector<size_t> untied_photos(std::span<const PhotoPair> pairs, const std::vector<std::optional<PairMatch>>& results,
                                  size_t photo_count) {
  std::vector<uint8_t> in_pair(photo_count, 0), tied(photo_count, 0);
  for (size_t k = 0; k < pairs.size(); ++k) {
    in_pair[pairs[k].first] = in_pair[pairs[k].second] = 1;
    if (results[k]) tied[pairs[k].first] = tied[pairs[k].second] = 1;
  }
  std::vector<size_t> out;
  for (size_t p = 0; p < photo_count; ++p)
    if (in_pair[p] && !tied[p]) out.push_back(p);
  return out;
}

// The second try for photos matching left without ties: their features extracted again with
// the larger keypoint budget and their pairs matched again, the partners with the features
// they have. Only the photos tried again get new feature sets; the partners' are read where
// they lie (a photo's features run to megabytes). A pair result replaces the first try's
// only where the first had none.
void retry_untied(const MatchContext& ctx, const MatchOptions& options, size_t threads,
                  std::vector<std::optional<PairMatch>>& results) {
  const size_t n = ctx.photos.images.size();
  const std::vector<size_t> untied = untied_photos(ctx.pairs, results, n);
  if (untied.empty() || !options.retry_features) return;
  std::vector<ImageMeta> again;
  for (size_t p : untied) again.push_back(ctx.photos.images[p]);
  logf("  {} photo(s) without ties: matched again from {} keypoints", untied.size(),
       options.retry_features->features);
  auto more = extract_all_features(again, *options.retry_features);
  if (!more) {
    logf("  warning: second try without features: {}", more.error());
    return;
  }
  // Per photo, the features to match it with: the new ones of a photo tried again.
  std::vector<const FeatureSet*> features(n);
  for (size_t p = 0; p < n; ++p) features[p] = &ctx.features[p];
  for (size_t u = 0; u < untied.size(); ++u) features[untied[u]] = &(*more)[u];
  std::vector<size_t> ks;
  for (size_t k = 0; k < ctx.pairs.size(); ++k) {
    const auto [i, j] = ctx.pairs[k];
    if (!results[k] && (features[i] != &ctx.features[i] || features[j] != &ctx.features[j])) ks.push_back(k);
  }
  std::vector<std::optional<PairMatch>> tried = par_map(ks.size(), threads, [&](size_t t) {
    const auto [i, j] = ctx.pairs[ks[t]];
    return match_pair(ctx, i, j, *features[i], *features[j]);
  });
  for (size_t t = 0; t < ks.size(); ++t)
    if (tried[t]) results[ks[t]] = std::move(tried[t]);
}

// What the adjustment holds per tie at most (its problem, Jacobian and solver blocks), bytes:
// ten million ties of one injected pair took more than 11.5 GB before running out.
constexpr double ADJUST_BYTES_PER_TIE = 2048.0;

}  // namespace

std::expected<void, std::string> check_tie_memory(std::span<const PairMatch> pairs) {
  double ties = 0.0;
  for (const PairMatch& p : pairs) ties += static_cast<double>(p.a.size());
  return check_free_memory(format("bundle adjustment of {:.0} tie points", ties), ties * ADJUST_BYTES_PER_TIE);
}

std::expected<std::vector<PairMatch>, std::string> run_matching_stage(std::span<const PhotoPair> pairs,
                                                                      std::span<const FeatureSet> features,
                                                                      const PlacedPhotos& photos,
                                                                      const MatchOptions& options,
                                                                      std::vector<size_t>* turned,
                                                                      std::vector<HeadingCorrection>* corrected) {
  if (options.inject) {
    auto injected = inject_tie_file(*options.inject, photos.images, options.max_ties, options.max_inliers);
    if (!injected) return std::unexpected(injected.error());
    if (turned) {
      if (injected->turned) {
        *turned = std::move(*injected->turned);
        log_turned(*turned, photos.images, "as the tie file records");
      } else {
        // A tie file that does not say which photos its build turned: its ties tell.
        const MatchContext ctx = make_match_context({}, {}, photos, options);
        *turned = find_turned_photos(ctx, tie_evidence(injected->pairs));
        log_turned(*turned, photos.images, "its recorded heading disagrees with its ties");
      }
      // A tie file records half turns alone: other corrections its build made, its ties tell.
      if (corrected) {
        std::vector<Mat3> rotations(photos.rotations.begin(), photos.rotations.end());
        for (size_t p : *turned) rotations[p] = turned_half(rotations[p]);
        const MatchContext ctx = make_match_context({}, {}, {photos.images, rotations, photos.positions}, options);
        *corrected = find_heading_corrections(ctx, tie_evidence(injected->pairs));
        log_corrected(*corrected, photos.images, "its recorded heading disagrees with its ties");
      }
    }
    if (auto fits = check_tie_memory(injected->pairs); !fits) return std::unexpected(fits.error());
    return std::move(injected->pairs);
  }

  warn_damaged_features(features, photos.images);
  const size_t total = pairs.size();
  const size_t step = std::max<size_t>(total / 10, 1);
  // Fewer pairs than workers: the pairs run one after another, each spread over the workers
  // (a pair's matching runs inline when the pairs have a worker each).
  const size_t workers = std::max<uint64_t>(options.workers, 1);
  const size_t threads = total < workers ? 1 : workers;
  // The headings are settled before matching, from the strongest keypoints alone, so every
  // pair is matched once, with the poses that stand.
  std::vector<Mat3> rotations(photos.rotations.begin(), photos.rotations.end());
  if (turned) {
    const MatchContext recorded = make_match_context(pairs, features, photos, options);
    const std::vector<HeadingEvidence> evidence =
        par_map(total, threads, [&](size_t k) { return strong_keypoint_matches(recorded, k); });
    *turned = find_turned_photos(recorded, evidence);
    log_turned(*turned, photos.images, "its recorded heading disagrees with its overlaps");
    for (size_t p : *turned) rotations[p] = turned_half(rotations[p]);
    if (corrected) {
      const MatchContext turned_ctx =
          make_match_context(pairs, features, {photos.images, rotations, photos.positions}, options);
      *corrected = find_heading_corrections(turned_ctx, evidence);
      log_corrected(*corrected, photos.images, "its recorded heading disagrees with its overlaps");
      for (const HeadingCorrection& c : *corrected) rotations[c.photo] = turned_by(rotations[c.photo], c.turn_rad);
    }
  }
  const MatchContext ctx = make_match_context(pairs, features, {photos.images, rotations, photos.positions}, options);
  std::vector<std::optional<PairMatch>> results = par_map_progress(
      total, threads, step, [&](size_t k) { return match_pair(ctx, k); },
      [](size_t done, size_t n) { logf("  pairs {}/{}", done, n); });
  retry_untied(ctx, options, threads, results);

  std::vector<PairMatch> tie_pairs;
  std::vector<PhotoPair> matched;
  size_t ties = 0;
  for (auto& r : results) {
    if (!r) continue;
    ties += r->n;
    matched.emplace_back(r->i, r->j);
    tie_pairs.push_back(std::move(*r));
  }
  size_t tried = total;
  for (PairMatch& r : match_over_lower_ground(ctx, features, matched, options.neighbors, threads)) {
    ties += r.n;
    ++tried;
    tie_pairs.push_back(std::move(r));
  }
  logf("  matched {}/{} pairs, {} tie points", tie_pairs.size(), tried, ties);
  if (auto fits = check_tie_memory(tie_pairs); !fits) return std::unexpected(fits.error());
  // A dump that cannot be written must not cost the build; the person who asked for it is told.
  if (options.dump) {
    // The turns go with the ties: they were matched under the turned headings.
    std::optional<std::vector<std::string>> names;
    if (turned) names = turned_photo_names(*turned, photos.images);
    if (auto w = write_tie_file(*options.dump, tie_pairs, names); !w)
      logf("  warning: cannot write the tie file {}: {}", options.dump->string(), w.error());
  }
  return tie_pairs;
}

}  // namespace tsl
