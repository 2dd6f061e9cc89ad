#pragma once

#include <QString>

namespace nimbrel {

// The daemon's error texts, made fit for a person to read. The daemon reports causes the way
// its layers wrapped them ("login failed (HTTP 401): {\"error\":\"...\"}"); the app shows the
// same cause without the service's raw JSON, without the transfer library's repetitions and
// timings, and with a capital first letter. Nothing else is reworded, so the cause stays the
// daemon's.
QString ReadableError(const QString& message);

// An error split for the popover: a short headline (the message's first clause when it is a
// sentence of its own, else "Sync error") and the rest, which never repeats the headline.
struct ErrorLines {
  QString headline;
  QString detail;  // empty when the headline says it all
};
ErrorLines SplitError(const QString& message);

}  // namespace nimbrel
