/*
 * Turns one recorded night into a report of per-epoch signals and stages, the onset of sleep, and
 * timelines of heat, stimulation, posture, music and solutions. analyze_sleep_record drives the
 * work: it checks year and firmware, trims the raw series to their valid parts, derives the begin
 * and end offsets from them and builds sample tables. It then runs fill_epochs before
 * fill_timelines, because the timelines read the onset and the last epoch that fill_epochs stores
 * in the report. Offsets are in seconds, and the timelines count them from begin_offset. A record
 * that fails a check yields an empty report, not an error.
 */
#include "algo/sleep_analysis.hpp"

#include <algorithm>
#include <utility>

#include "foundation/log.hpp"

namespace restiva_sdk::algo {
namespace {

static constinit restiva::log::Target LOG{"restiva_sdk::model::sleep_record"};
static constinit restiva::log::Target EXT_LOG{"restiva_sdk::model::sleep_record_ext"};

// Both years are accepted themselves.
constexpr int FIRST_YEAR = 2023;
constexpr int LAST_YEAR = 2040;
constexpr std::string_view MIN_FIRMWARE = "1.6.0";
constexpr std::uint32_t MAX_HEAT_VALUE = 1000;
constexpr std::uint32_t MAX_CES_VALUE = 10;
constexpr std::uint32_t MAX_DROWSINESS = 100;
constexpr std::uint32_t DEFAULT_EPOCH_SECONDS = 30;
constexpr std::uint32_t VOTE_WINDOW = 3;
constexpr std::uint32_t UNTRACKED_MUSIC_ID = 1024;  // music that neither opens nor ends a night
constexpr std::uint32_t POSTURE_VALUES = 5;          // BodyPosture and HeadRotation are 0..4

// Offsets are the low 32 bits of a timestamp.
constexpr std::uint32_t offset_of(std::uint64_t timestamp) { return static_cast<std::uint32_t>(timestamp); }

// EegRecord value: drowsiness in bits 0-7, SleepStateType in bits 8-11, contact in bits 12-15.
constexpr std::uint32_t EEG_BIT14 = 1u << 14;
constexpr std::uint32_t EEG_BIT15 = 1u << 15;
// For example, 0x0237 holds drowsiness 0x37 = 55 and state 2, with no contact bits set.
constexpr std::uint32_t drowsiness_of(std::uint32_t v) { return v & 0xff; }
constexpr std::uint32_t state_of(std::uint32_t v) { return (v >> 8) & 0xf; }

// Decides only where the EEG stretch starts and ends. Elements between the first and the last
// valid one are kept by trim_eeg even when they fail this test.
bool valid_eeg(const proto::nocturne::EegRecord& eeg) {
  const std::uint32_t v = eeg.value;
  const std::uint32_t drowsiness = drowsiness_of(v);
  const std::uint32_t state = state_of(v);
  return offset_of(eeg.timestamp) <= MAX_NIGHT_OFFSET && (v & (EEG_BIT14 | EEG_BIT15)) == 0 && drowsiness >= 1 &&
         drowsiness <= MAX_DROWSINESS && ((state >= 1 && state <= 4) || state == 9);
}

// Indices of the first and the last element of a stretch, both included.
struct Stretch {
  std::size_t first;
  std::size_t last;
};

// The stretch of a CES or heat series from its first to its last valid value (1..=max_value):
// the scan ends before an offset above one night and at a 0 that follows a valid value.
template <class T> std::optional<Stretch> valid_stretch(const std::vector<T>& series, std::uint32_t max_value) {
  // Leading zeros are skipped, and a value above the maximum neither extends nor ends the stretch.
  // With a maximum of 10, the values 0, 3, 99, 4, 0, 5 give {1, 3}: the 99 stays inside, the
  // second 0 ends the scan and the 5 is not reached. Without a valid value there is no stretch.
  std::optional<Stretch> stretch;
  for (std::size_t i = 0; i < series.size(); ++i) {
    const T& element = series[i];
    if (offset_of(element.timestamp) > MAX_NIGHT_OFFSET) break;
    if (element.value >= 1 && element.value <= max_value) {
      if (!stretch) stretch = Stretch{i, i};
      stretch->last = i;
    } else if (element.value == 0 && stretch) {
      break;
    }
  }
  return stretch;
}

// Step 3 for the EEG series: one sample of each kind per element of the valid stretch.
// Elements whose offset lies beyond one night are left out: they would stretch the epochs
// without bound.
void trim_eeg(const std::vector<proto::nocturne::EegRecord>& eeg, SleepReport& report) {
  const auto first = std::find_if(eeg.begin(), eeg.end(), valid_eeg);
  if (first == eeg.end()) return;
  // base() of the reverse iterator points one past the last valid element, so [first, last)
  // includes it. It cannot be empty here, since a valid element was found from the front.
  const auto last = std::find_if(eeg.rbegin(), eeg.rend(), valid_eeg).base();
  const auto in_night = [](const auto& e) { return offset_of(e.timestamp) <= MAX_NIGHT_OFFSET; };
  // Counted before the arrays are sized, with the same test the loop below uses to skip elements,
  // so that k ends exactly at count.
  const auto count = static_cast<std::size_t>(std::count_if(first, last, in_night));
  report.drowsiness_samples.resize(count);
  report.state_samples.resize(count);
  report.contact_samples.resize(count);
  std::size_t k = 0;
  for (auto it = first; it != last; ++it) {
    if (!in_night(*it)) continue;
    const std::uint32_t offset = offset_of(it->timestamp);
    const std::uint32_t v = it->value;
    // Bit 14 alone clears only the drowsiness; both bits together clear the state too. So 0x4237
    // gives drowsiness 0 and state 2, while 0xC237 gives 0 for both.
    const bool off = (v & (EEG_BIT14 | EEG_BIT15)) == (EEG_BIT14 | EEG_BIT15);
    report.drowsiness_samples[k] = {offset, (v & EEG_BIT14) ? 0u : drowsiness_of(v)};
    report.state_samples[k] = {offset, off ? 0u : state_of(v)};
    // The contact bits stay in their original positions, so fill_epochs can test them with the
    // same masks.
    report.contact_samples[k] = {offset, static_cast<std::uint16_t>(v & 0xf000)};
    ++k;
  }
}

// Step 5: the smallest of one night and the first CES, drowsiness and running-solution offsets.
std::uint32_t find_begin_offset(const SleepRecord& record, const SleepReport& report) {
  // Starting at the cap means that a night without any usable start returns MAX_NIGHT_OFFSET,
  // which analyze_sleep_record rejects.
  std::uint32_t begin = MAX_NIGHT_OFFSET;
  if (!report.trimmed_ces_results.empty()) {
    begin = std::min(begin, offset_of(report.trimmed_ces_results.front().timestamp));
  }
  if (!report.drowsiness_samples.empty()) {
    begin = std::min(begin, offset_of(report.drowsiness_samples.front().offset));
  }
  const auto& solutions = record.solution_id_records;
  // Takes the first running event in record order, not the one with the smallest offset. One
  // beyond the cap has no effect on the minimum.
  const auto running = std::find_if(solutions.begin(), solutions.end(), [](const auto& s) { return s.running; });
  if (running != solutions.end()) begin = std::min(begin, offset_of(running->timestamp));
  return begin;
}

// Step 6: the largest offset of the night's last samples and events. Event offsets beyond one
// night are garbage and could wrap the end past the start: they are ignored.
std::uint32_t find_end_offset(const SleepRecord& record, const SleepReport& report) {
  std::uint32_t end = 0;
  // The trimmed CES and drowsiness samples are already limited to one night, so they need no check
  // through candidate.
  if (!report.trimmed_ces_results.empty()) end = offset_of(report.trimmed_ces_results.back().timestamp);
  if (!report.drowsiness_samples.empty()) end = std::max(end, offset_of(report.drowsiness_samples.back().offset));
  const auto candidate = [&end](std::uint64_t timestamp) {
    const std::uint32_t offset = offset_of(timestamp);
    if (offset <= MAX_NIGHT_OFFSET) end = std::max(end, offset);
  };
  for (const auto& music : record.music_play_records) {
    if (music.id != UNTRACKED_MUSIC_ID) candidate(music.timestamp);
  }
  // Stop events count here as well as starts, unlike in find_begin_offset, because either shows
  // that the night was still being recorded.
  for (const auto& solution : record.solution_id_records) candidate(solution.timestamp);
  for (const auto& rotation : record.head_rotation_results) candidate(rotation.timestamp);
  for (const auto& posture : record.body_posture_results) candidate(posture.timestamp);
  return end;
}

// Step 8.
SampleTables build_tables(const SleepReport& report, const SleepRecord& record, std::optional<Stretch> heat) {
  SampleTables tables;
  const std::uint32_t floor = report.begin_offset;
  tables.drowsiness.reserve(report.drowsiness_samples.size());
  tables.state.reserve(report.state_samples.size());
  tables.contact.reserve(report.contact_samples.size());
  tables.ces.reserve(report.trimmed_ces_results.size());
  for (const auto& s : report.drowsiness_samples) {
    monotone_insert(tables.drowsiness, floor, offset_of(s.offset), static_cast<std::uint8_t>(s.value));
  }
  for (const auto& s : report.state_samples) monotone_insert(tables.state, floor, offset_of(s.offset), s.value);
  for (const auto& s : report.contact_samples) monotone_insert(tables.contact, floor, s.offset, s.contact_state);
  for (const auto& c : report.trimmed_ces_results) monotone_insert(tables.ces, floor, offset_of(c.timestamp), c.value);
  // Heat points are not held to the begin offset as the other tables are: heat_timeline looks for
  // the level set before the night began.
  if (heat) {
    OffsetMap<std::uint32_t> points;
    points.reserve(heat->last - heat->first + 1);
    for (std::size_t i = heat->first; i <= heat->last; ++i) {
      const auto& h = record.heat_results[i];
      points.emplace_back(offset_of(h.timestamp), h.value);
    }
    tables.heat = offset_map_from(std::move(points));
  }
  return tables;
}

// Walks a sample table epoch by epoch: `take` consumes the entries below the epoch's end and
// sets `value` to the last one (the latest sample of the epoch); false when there was none.
template <class V> class EpochCursor {
 public:
  // Keeps a reference, so the table must outlive the cursor. No entry may lie below begin: the
  // unsigned subtraction in take would wrap to a huge distance and the cursor would stop there.
  EpochCursor(const OffsetMap<V>& table, std::uint32_t begin) : table_(table), begin_(begin) {}

  // epoch_end counts from begin and must not decrease between calls, since the cursor never steps
  // back. When the epoch has no sample, value is left untouched, which is how fill_epochs carries
  // the previous reading forward.
  template <class T> bool take(std::uint64_t epoch_end, T& value) {
    const std::size_t start = next_;
    while (next_ < table_.size() && table_[next_].first - begin_ < epoch_end) ++next_;
    if (next_ == start) return false;
    value = table_[next_ - 1].second;
    return true;
  }

 private:
  const OffsetMap<V>& table_;
  std::uint32_t begin_;
  std::size_t next_ = 0;
};

std::uint32_t last_offset_or_zero(const auto& table) { return table.empty() ? 0 : table.back().first; }

// Flattens the map to offset, value, offset, value. Offsets before begin are raised to 0: with
// begin 100, the entries 90:3 and 130:5 become 0, 3, 30, 5.
std::vector<std::uint32_t> relative_offset_pairs(const OffsetMap<std::uint32_t>& map, std::uint32_t begin) {
  std::vector<std::uint32_t> pairs;
  pairs.reserve(map.size() * 2);
  for (const auto& [offset, value] : map) {
    pairs.push_back(offset > begin ? offset - begin : 0);
    pairs.push_back(value);
  }
  return pairs;
}

// The points of a posture or head-rotation series up to the night's end (later ones can
// change nothing within the night); values outside 0..4 name no posture and are left out.
OffsetMap<std::uint32_t> posture_points(const auto& series, std::uint32_t end) {
  // Points before the night's begin are kept on purpose: change_timeline needs them to know which
  // value was in force when the night began.
  OffsetMap<std::uint32_t> points;
  for (const auto& element : series) {
    const std::uint32_t offset = offset_of(element.timestamp);
    // A negative value becomes a huge unsigned one here and so fails the range test below.
    const auto value = static_cast<std::uint32_t>(element.value);
    if (offset <= end && value < POSTURE_VALUES) points.emplace_back(offset, value);
  }
  return offset_map_from(std::move(points));
}

}  // namespace

// Worked through for 2024-01-01 (1704067200): z is 739191, era 5, doe 8706, yoe 23 and doy 306,
// which makes mp 10 and the month January. January and February close the previous March-based
// year, so 1 is added: 23 + 2000 + 1 = 2024.
int utc_year(std::uint32_t unix_seconds) {
  // Civil-from-days over 400-year eras (March-based years), for days since 1970-01-01.
  const std::int64_t z = unix_seconds / 86400 + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// An empty version is refused whatever the serial number. The minimum version applies only to the
// two prefixes below; other devices pass with any non-empty text.
bool firmware_accepted(std::string_view firmware, std::string_view sn) {
  if (firmware.empty()) return false;
  const bool versioned = sn.starts_with("TMX26E") || sn.starts_with("X26F");
  // std::string_view compares byte-wise as unsigned char; a proper prefix is smaller.
  return !versioned || firmware >= MIN_FIRMWARE;
}

// Smooths the raw stages by a weighted vote of neighbouring epochs. voted must be at least as long
// as epochs, and the epochs must be handled in order, because each vote depends on the stage
// already chosen for the epoch before it.
void vote_stages(std::span<const Epoch> epochs, std::span<VotedEpoch> voted, std::uint32_t window) {
  const std::size_t n = epochs.size();
  const std::size_t half = (window - 1) / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const Epoch& epoch = epochs[i];
    std::uint8_t result;
    // Stimulation is tested before contact, so an epoch with both is wake rather than unknown.
    if (epoch.ces_active) {
      result = STAGE_WAKE;
    } else if (epoch.contact_bit15 || epoch.contact_bit14) {
      result = STAGE_UNKNOWN;
    } else {
      const std::uint8_t previous = i == 0 ? STAGE_UNKNOWN : voted[i - 1].stage;
      // The window shrinks equally on both sides near the ends, so neither side outweighs the
      // other; the first and the last epoch vote alone.
      const std::size_t reach = std::min({i, half, n - 1 - i});
      // 32-bit floats summed in window order: ties between scores are decided exactly.
      std::array<float, STAGE_COUNT> votes{};
      for (std::size_t j = i - reach; j <= i + reach; ++j) {
        const Epoch& neighbour = epochs[j];
        const float distance = static_cast<float>(j > i ? j - i : i - j);
        // The epoch itself weighs 1.0 and a direct neighbour 0.9, down to a floor of 0.5 from
        // distance 5 on. With a nonzero contact level, a direct neighbour adds only 0.9 * 0.3 =
        // 0.27, or 0.09 if its stage is wake.
        const float weight = std::max(1.0f - 0.1f * distance, 0.5f);
        const float trust = neighbour.contact_level == 0 ? 1.0f : (neighbour.stage == STAGE_WAKE ? 0.1f : 0.3f);
        votes[neighbour.stage] += weight * trust;
      }
      std::array<float, STAGE_COUNT> scores{};
      // A stage the table bars after the previous one keeps half its votes. An epoch's own 1.0
      // then becomes 0.5 and loses to a single neighbour's 0.9 for a permitted stage.
      for (int k = 0; k < STAGE_COUNT; ++k) scores[k] = votes[k] * (TRANSITIONS[previous][k] ? 1.0f : 0.5f);
      const float best = *std::max_element(scores.begin(), scores.end());
      // Used when the vote gives no clear stage: the previous stage carries on only if this
      // epoch's contact level is 0.
      const std::uint8_t fallback = epoch.contact_level != 0 ? STAGE_UNKNOWN : previous;
      int ties = 0;
      std::uint8_t winner = STAGE_UNKNOWN;
      for (int k = 0; k < STAGE_COUNT; ++k) {
        // Exact comparison works because best is a copy of one of these scores. On a tie winner
        // holds the highest index, but it is read only when there is a single best.
        if (scores[k] == best) {
          ++ties;
          winner = static_cast<std::uint8_t>(k);
        }
      }
      if (best == 0.0f) {
        result = fallback;
      } else if (ties == 1) {
        result = winner == STAGE_UNKNOWN ? fallback : winner;
      } else {
        result = scores[previous] == best ? previous : fallback;
      }
      // Halving only discourages a barred transition; a result that is still barred, including one
      // from the fallback, becomes light sleep.
      if (!TRANSITIONS[previous][result]) result = STAGE_LIGHT;
    }
    voted[i] = VotedEpoch{epoch.time, result};
  }
}

std::optional<std::int32_t> find_onset(std::span<const Epoch> epochs, std::span<const VotedEpoch> voted) {
  constexpr std::int32_t STRETCH = 5;
  constexpr std::int32_t EARLIEST = 5;
  constexpr std::int32_t MIN_DROWSINESS = 51;
  std::int32_t run = 0;
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    const std::uint8_t stage = voted[i].stage;
    const bool asleep = (stage == STAGE_LIGHT || stage == STAGE_DEEP) && epochs[i].drowsiness >= MIN_DROWSINESS;
    run = asleep ? run + 1 : 0;
    // The run is complete at its fifth epoch, so the onset is four epochs back, but never before
    // epoch 5. A run over epochs 10 to 14 gives 10; one over epochs 2 to 6 gives 5. A single epoch
    // that does not qualify restarts the count.
    if (run == STRETCH) return std::max(static_cast<std::int32_t>(i) - (STRETCH - 1), EARLIEST);
  }
  return std::nullopt;
}

void fill_epochs(SleepReport& report, const SampleTables& tables) {
  const std::uint32_t begin = report.begin_offset;
  const std::uint32_t seconds = report.epoch_seconds;
  // The epochs reach to the last CES or drowsiness sample, not to end_offset, which later music,
  // solution or posture events may push further.
  const std::uint32_t last = std::max(last_offset_or_zero(tables.ces), last_offset_or_zero(tables.drowsiness));
  const std::uint32_t span = last > begin ? last - begin : 0;
  // The last sample needs an epoch of its own when it falls on a boundary: a span of 90 with
  // 30-second epochs gives 4, the last covering 90 to 119. epoch_seconds must not be 0.
  const std::size_t n = span / seconds + 1;
  const std::uint64_t night_start = static_cast<std::uint32_t>(report.record_begin_timestamp + begin);

  EpochCursor ces_cursor(tables.ces, begin);
  EpochCursor drowsiness_cursor(tables.drowsiness, begin);
  EpochCursor state_cursor(tables.state, begin);
  EpochCursor contact_cursor(tables.contact, begin);
  std::uint32_t ces_value = 0;
  bool ces_active = false;
  // These starting values fill the epochs before the first sample of each kind, for instance when
  // stimulation begins before the EEG. Drowsiness borrows its first later reading.
  std::int32_t drowsiness = tables.drowsiness.empty() ? 0 : tables.drowsiness.front().second;
  std::uint32_t state = 1;
  std::uint16_t contact = 0;

  // Sized up front and written by index: one pass, no reallocation.
  std::vector<Epoch> epochs(n);
  report.epoch_ces_values.resize(n);
  report.epoch_drowsiness.resize(n);
  report.epoch_states.resize(n);
  report.epoch_contact_high.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t t = static_cast<std::uint64_t>(i) * seconds;
    const std::uint64_t epoch_end = t + seconds;
    // Stimulation counts as running from its first sample on.
    if (ces_cursor.take(epoch_end, ces_value)) ces_active = true;
    drowsiness_cursor.take(epoch_end, drowsiness);
    state_cursor.take(epoch_end, state);
    contact_cursor.take(epoch_end, contact);

    const StateMapping mapped = map_state(state);
    report.epoch_ces_values[i] = ces_value;
    report.epoch_drowsiness[i] = static_cast<std::uint8_t>(drowsiness);
    report.epoch_states[i] = mapped.epoch_state;
    // Moves the contact bits into the high half of a byte, so 0x4000 is stored as 0x40.
    report.epoch_contact_high[i] = static_cast<std::uint8_t>(contact >> 8);
    epochs[i] = Epoch{
        .time = night_start + t,
        .drowsiness = drowsiness,
        .contact_bit15 = (contact & EEG_BIT15) != 0,
        .contact_bit14 = (contact & EEG_BIT14) != 0,
        .ces_active = ces_active,
        .contact_level = static_cast<std::uint8_t>((contact >> 12) & 0x3),
        .stage = mapped.stage,
    };
  }

  std::vector<VotedEpoch> voted(n);
  // Runs only after the loop has filled all epochs, since a vote also reads the epoch that
  // follows.
  vote_stages(epochs, voted, VOTE_WINDOW);
  report.epoch_stages.resize(n);
  for (std::size_t i = 0; i < n; ++i) report.epoch_stages[i] = voted[i].stage;

  report.onset_epoch = find_onset(epochs, voted);
  report.onset_offset.reset();
  // Counted from begin_offset: onset epoch 10 of 30 seconds gives 300.
  if (report.onset_epoch) report.onset_offset = static_cast<std::uint32_t>(*report.onset_epoch) * seconds;
  report.first_epoch_offset = begin;
  report.last_epoch_start = static_cast<std::uint32_t>((n - 1) * seconds);
  report.last_epoch_offset = begin + report.last_epoch_start;
}

// Lists offset and level pairs from begin to end, both included. With begin 100 and end 200, the
// points 80:5 and 130:7 give 0, 5, 30, 7: the level set before the night is carried to its start.
std::vector<std::uint32_t> heat_timeline(const OffsetMap<std::uint32_t>& heat, std::uint32_t begin,
                                         std::uint32_t end) {
  const auto at_begin = std::lower_bound(heat.begin(), heat.end(), begin,
                                         [](const auto& entry, std::uint32_t key) { return entry.first < key; });
  std::optional<std::uint32_t> level_before;
  for (auto it = at_begin; it != heat.begin();) {
    --it;
    // The heat stretch may contain values above the maximum, so the search goes back past them to
    // the last valid level.
    if (it->second >= 1 && it->second <= MAX_HEAT_VALUE) {
      level_before = it->second;
      break;
    }
  }
  std::vector<std::uint32_t> pairs;
  const bool has_zero = at_begin != heat.end() && at_begin->first == begin && begin <= end;
  if (level_before && !has_zero) pairs.insert(pairs.end(), {0, *level_before});
  for (auto it = at_begin; it != heat.end() && it->first <= end; ++it) pairs.insert(pairs.end(), {it->first - begin, it->second});
  return pairs;
}

// Takes the table by value because it adds the closing 0 to it.
std::vector<std::uint32_t> ces_timeline(OffsetMap<std::uint32_t> ces, const OffsetMap<std::uint8_t>& drowsiness,
                                        std::uint32_t begin, std::uint32_t last_epoch_offset,
                                        std::optional<std::uint32_t> onset_offset) {
  if (ces.empty()) return {};
  // The table holds no 0, so the stimulation is still on at its last sample: close it.
  const std::uint32_t first = ces.front().first;
  const std::uint32_t last = ces.back().first;
  // An onset after the last sample closes the stimulation. Being later than the last entry, it can
  // be appended without breaking the order. The sum is made in 64 bits so that it cannot wrap.
  if (onset_offset && std::uint64_t{begin} + *onset_offset > last) {
    ces.emplace_back(begin + *onset_offset, 0);
  } else {
    // Otherwise the first drowsiness sample after the stimulation closes it, or the start of the
    // last epoch if there is none.
    const auto resumed = std::upper_bound(drowsiness.begin(), drowsiness.end(), last,
                                          [](std::uint32_t key, const auto& entry) { return key < entry.first; });
    std::uint32_t close = resumed != drowsiness.end() ? resumed->first : last_epoch_offset;
    // The start of the last epoch can lie before the first CES sample; the close must not.
    close = std::max(close, first);
    if (close - first >= 2701) {
      // With first 100, last 1000 and a close at 4000, the distance of 3900 is too long, and the
      // close becomes min(2800, 1900) = 1900.
      close = static_cast<std::uint32_t>(std::min(std::uint64_t{first} + 2700, std::uint64_t{last} + 900));
    }
    // The capped close can fall among the samples, so its sorted place is looked up. A sample at
    // that very offset is overwritten, so no offset appears twice.
    const auto at = std::lower_bound(ces.begin(), ces.end(), close,
                                     [](const auto& entry, std::uint32_t key) { return entry.first < key; });
    if (at != ces.end() && at->first == close) {
      at->second = 0;
    } else {
      ces.emplace(at, close, 0);
    }
  }
  return relative_offset_pairs(ces, begin);
}

// Needs points in ascending order and begin at most end, or end - begin wraps. With begin 100 and
// end 200, the points 50:1, 120:1 and 150:3 give 0:1, 50:3 and 100:3: the repeat is dropped, and
// the values in force at both ends are added. Without a point up to end the result is empty.
OffsetMap<std::uint32_t> change_timeline(const OffsetMap<std::uint32_t>& points, std::uint32_t begin,
                                         std::uint32_t end) {
  std::optional<std::uint32_t> at_begin;
  std::optional<std::uint32_t> at_end;
  std::optional<std::uint32_t> previous;
  OffsetMap<std::uint32_t> changes;
  for (const auto& [offset, value] : points) {
    if (previous == value) continue;  // only changes remain
    previous = value;
    if (offset <= begin) at_begin = value;
    if (offset <= end) at_end = value;
    if (begin <= offset && offset <= end) changes.emplace_back(offset - begin, value);
  }
  if (at_begin && (changes.empty() || changes.front().first != 0)) changes.emplace(changes.begin(), 0, *at_begin);
  if (at_end && (changes.empty() || changes.back().first != end - begin)) changes.emplace_back(end - begin, *at_end);
  return changes;
}

// Pairs start and stop events into runs keyed by their start, both counted from begin. With begin
// 100, a start of id 7 at 50 and its stop at 160 give 0 with Run{60, 7}. A run still open after
// the last event is not listed.
OffsetMap<Run> run_timeline(std::span<const RunEvent> events, std::uint32_t begin) {
  const RunEvent* open = nullptr;  // the start of the open run, if any
  OffsetMap<Run> runs;
  for (const RunEvent& event : events) {
    if (event.on) {
      // A repeated start of the same id keeps the earlier start; a start of another id takes over,
      // and the run it replaces is not listed.
      if (!open || open->id != event.id) open = &event;
      continue;
    }
    if (open && open->id == event.id && open->timestamp < event.timestamp) {
      const std::uint32_t stop = offset_of(event.timestamp);
      if (stop <= begin) continue;  // too early to end the run: it stays open
      const std::uint32_t start = offset_of(open->timestamp);
      runs.emplace_back(start > begin ? start - begin : 0, Run{stop - begin, event.id});
    }
    open = nullptr;
  }
  return offset_map_from(std::move(runs));
}

// Needs report.record, both offsets and the results of fill_epochs to be set already.
void fill_timelines(SleepReport& report, const SampleTables& tables) {
  const SleepRecord& record = *report.record;
  const std::uint32_t begin = report.begin_offset;
  const std::uint32_t end = report.end_offset;
  report.heat_pairs = heat_timeline(tables.heat, begin, end);
  report.ces_pairs = ces_timeline(tables.ces, tables.drowsiness, begin, report.last_epoch_offset, report.onset_offset);
  report.posture_changes = change_timeline(posture_points(record.body_posture_results, end), begin, end);
  report.head_rotation_changes = change_timeline(posture_points(record.head_rotation_results, end), begin, end);

  std::vector<RunEvent> events;
  events.reserve(record.music_play_records.size());
  for (const auto& music : record.music_play_records) {
    if (music.id != UNTRACKED_MUSIC_ID) events.push_back({music.timestamp, music.id, music.playing});
  }
  report.music_runs = run_timeline(events, begin);
  // The buffer can be reused: run_timeline keeps no pointer into it, and its runs hold copies.
  events.clear();
  for (const auto& solution : record.solution_id_records) {
    events.push_back({solution.timestamp, solution.value, solution.running});
  }
  report.solution_runs = run_timeline(events, begin);
}

SleepReport analyze_sleep_record(SharedSleepRecord shared) {
  const SleepRecord& record = *shared;
  // Passes shared on, so it must not be called once shared has been moved into the report.
  const auto reject = [&] { return empty_sleep_report(record.begin_timestamp, shared); };

  if (const int year = utc_year(record.begin_timestamp); year < FIRST_YEAR || year > LAST_YEAR) {
    EXT_LOG.warn("Invalid year: {}", year);
    return reject();
  }
  if (!firmware_accepted(record.firmware, record.sn)) {
    LOG.warn("Invalid firmware version: {}, sn: {}", record.firmware, record.sn);
    return reject();
  }

  SleepReport report;
  const std::optional<Stretch> heat = valid_stretch(record.heat_results, MAX_HEAT_VALUE);
  if (const auto ces = valid_stretch(record.ces_results, MAX_CES_VALUE)) {
    // The stretch includes its last index, hence the + 1 for the end iterator.
    report.trimmed_ces_results.assign(record.ces_results.begin() + ces->first, record.ces_results.begin() + ces->last + 1);
  }
  trim_eeg(record.eeg_records, report);
  // Heat alone does not make a night: without CES or EEG data there is nothing to build epochs
  // from.
  if (report.trimmed_ces_results.empty() && report.drowsiness_samples.empty()) return reject();

  report.begin_offset = find_begin_offset(record, report);
  if (report.begin_offset >= MAX_NIGHT_OFFSET) {
    LOG.warn("Invalid begin_offset: {}", report.begin_offset);
    return reject();
  }
  report.end_offset = find_end_offset(record, report);
  // Also ensures that end - begin stays positive for the timelines.
  if (report.end_offset <= report.begin_offset) return reject();

  report.rejected = false;
  report.record_begin_timestamp = record.begin_timestamp;
  report.owner_uid = record.actived_uid;
  report.owner_user_id = record.actived_user_id;
  report.asleep_solution_id = record.asleep_solution_id;
  report.has_end_event = record.end_event_timestamp != 0;
  // An interval of 0 would otherwise be a division by zero in fill_epochs.
  report.epoch_seconds = record.interval != 0 ? record.interval : DEFAULT_EPOCH_SECONDS;
  // The sum is cut to 32 bits like the timestamps, then widened before the factor 1000, which
  // would overflow 32 bits.
  report.start_ms = std::uint64_t{static_cast<std::uint32_t>(record.begin_timestamp + report.begin_offset)} * 1000;
  report.end_ms = std::uint64_t{static_cast<std::uint32_t>(record.begin_timestamp + report.end_offset)} * 1000;

  const SampleTables tables = build_tables(report, record, heat);
  fill_epochs(report, tables);
  // record still refers to the same object after this move, as the report now shares in owning it.
  report.record = std::move(shared);
  fill_timelines(report, tables);
  return report;
}

SleepReport analyze_shared_record(SleepRecord record) {
  return analyze_sleep_record(std::make_shared<const SleepRecord>(std::move(record)));
}

}  // namespace restiva_sdk::algo
