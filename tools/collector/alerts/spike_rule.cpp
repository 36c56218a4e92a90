/*
 * Decides whether a group's last hour stands out from its previous week, using plain arithmetic on
 * two counts.
 */
#include "alerts/spike_rule.h"

namespace wcrash::collector {

double hourlyMean(const RecentCounts& counts) {
    return static_cast<double>(counts.previousWeek) / static_cast<double>(kWeekHours);
}

bool isSpike(const SpikeRule& rule, const RecentCounts& counts) {
    // With the defaults, 840 reports in the week make a mean of 5, so 25 are needed. After an
    // empty week the mean is 0 and this minimum alone decides.
    if (counts.lastHour < rule.minimum) return false;
    return static_cast<double>(counts.lastHour) >= rule.factor * hourlyMean(counts);
}

}  // namespace wcrash::collector
