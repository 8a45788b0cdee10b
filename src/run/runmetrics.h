#pragma once
// The monitoring's metrics file, written after every run when the machine's
// tavelin.conf names one ("metrics-file = /var/lib/prometheus/node-exporter/tavelin.prom").

namespace run {

// The registers of a run started by another copy of this program that writes
// the file itself once all of them are done (the command line's --parallel):
// set in the environment of those runs.
inline constexpr char kMetricsByParent[] = "TAVELIN_METRICS_BY_PARENT";

// Writes the file from the update history; a file that cannot be written is
// one warning in the log, nothing else.
void WriteMetrics();

}  // namespace run
