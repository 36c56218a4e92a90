// When a group's last hour is a spike: at least `factor` times its hourly mean over the
// seven days before that hour, and at least `minimum` reports. The hour itself is kept out
// of the mean, so that a burst does not raise the bar it is measured against.
#ifndef WCRASH_COLLECTOR_ALERTS_SPIKE_RULE_H
#define WCRASH_COLLECTOR_ALERTS_SPIKE_RULE_H

#include <cstdint>

namespace wcrash::collector {

constexpr int64_t kHourMs = 3600000;
constexpr int64_t kWeekHours = int64_t{7} * 24;

// A group's reports by the time they were received, counted back from a moment.
struct RecentCounts {
    int64_t lastHour = 0;      // in the hour that ends at that moment
    int64_t previousWeek = 0;  // in the seven days before that hour
};

struct SpikeRule {
    double factor = 5;
    int64_t minimum = 20;
};

// The previous week's reports an hour.
double hourlyMean(const RecentCounts& counts);

bool isSpike(const SpikeRule& rule, const RecentCounts& counts);

}  // namespace wcrash::collector

#endif
