/*
 * Refreshes the metrics file that the machine setting "metrics-file" names, unless the environment
 * says a parent run writes it.
 */
#include "run/runmetrics.h"

#include <QtGlobal>

#include "package/packageverify.h"
#include "state/metrics.h"

namespace run {

void WriteMetrics() {
  if (qEnvironmentVariableIsSet(kMetricsByParent)) return;
  metrics::Refresh(packagecheck::MachineSetting("metrics-file"));
}

}  // namespace run
