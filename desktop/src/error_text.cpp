/*
 * Turns a daemon's raw error into readable text, and that text into a headline with details.
 * ReadableError sends the trimmed message through a fixed chain: JSON bodies are unwrapped first,
 * so the later steps also clean the text taken from them, then timings go, then repeated clauses,
 * and the first letter is raised last. SplitError runs the same chain before it looks for the
 * first clause.
 */
#include "error_text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace nimbrel {

namespace {

// Counted in UTF-16 units; a first clause of exactly 110 still fits.
constexpr int kMaxHeadline = 110;

QString capitalised(QString text) {
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text;
}

// The end (exclusive) of the JSON object that starts at `from`, or -1.
qsizetype objectEnd(const QString& text, qsizetype from) {
  int depth = 0;
  bool inString = false;
  for (qsizetype i = from; i < text.size(); ++i) {
    const QChar c = text[i];
    // Braces inside a string do not count, and a backslash skips the character after it, so
    // {"a":"}"} ends at its ninth character.
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return -1;
}

// "(HTTP 401): {"error":"bad password"}" becomes "(HTTP 401): bad password"; a body that says
// nothing readable, or none at all, leaves "(HTTP 401)".
QString withoutRawBodies(QString text) {
  static const QRegularExpression kStatus(R"(\(HTTP \d{3}\): ?)");
  qsizetype pos = 0;
  for (;;) {
    const QRegularExpressionMatch m = kStatus.match(text, pos);
    if (!m.hasMatch()) break;
    const qsizetype bodyStart = m.capturedEnd();
    const qsizetype keepEnd = m.capturedStart() + m.captured().indexOf(')') + 1;  // "(HTTP 404)"
    // Moves the search past this status, so that a body left as it stands below is not matched
    // again without end.
    pos = bodyStart;
    if (text.mid(bodyStart).trimmed().isEmpty()) {
      text.truncate(keepEnd);
      break;
    }
    if (text[bodyStart] != '{') continue;
    const qsizetype end = objectEnd(text, bodyStart);
    // An object that never closes stays in the text unchanged.
    if (end < 0) continue;
    const QJsonDocument doc = QJsonDocument::fromJson(text.mid(bodyStart, end - bodyStart).toUtf8());
    QString said;
    if (doc.isObject()) {
      const QJsonObject o = doc.object();
      for (const char* key : {"error", "message", "detail"}) {
        if (o.value(key).isString()) {
          said = o.value(key).toString();
          break;
        }
      }
    }
    if (said.isEmpty()) {
      text = text.left(keepEnd) + text.mid(end);
      pos = keepEnd;
    } else {
      text = text.left(bodyStart) + said + text.mid(end);
      // Resumes behind the inserted text, so a status quoted inside it is not unwrapped in turn.
      pos = bodyStart + said.size();
    }
  }
  return text;
}

QString withoutTransferNoise(QString text) {
  static const QRegularExpression kTimeout(
      R"(Operation timed out after (\d+) milliseconds with \d+( out of -?\d+)? bytes received)");
  for (;;) {
    const QRegularExpressionMatch m = kTimeout.match(text);
    if (!m.hasMatch()) break;
    // Rounds to the nearest second: 30001 ms gives 30, 1500 ms gives 2.
    const qint64 seconds = (m.captured(1).toLongLong() + 500) / 1000;
    text.replace(m.capturedStart(), m.capturedLength(),
                 "the server did not answer within " + QString::number(seconds) + " seconds");
  }
  static const QRegularExpression kElapsed(R"( after \d+ ms)");
  text.remove(kElapsed);
  return text;
}

// Drops a clause that repeats the one before it, or that only restates it ("Failed to connect
// to host port 80: Couldn't connect to server").
QString withoutRepeats(const QString& text) {
  const QStringList parts = text.split(": ");
  QStringList kept;
  for (const QString& part : parts) {
    if (!kept.isEmpty()) {
      const QString& last = kept.back();
      // Compares with the last clause kept, so three equal clauses in a row leave one. Timings are
      // already gone, so clauses that differed only in those match too.
      if (part.compare(last, Qt::CaseInsensitive) == 0) continue;
      if (part == "Couldn't connect to server" && last.startsWith("Failed to connect to")) continue;
    }
    kept << part;
  }
  return kept.join(": ");
}

}  // namespace

QString ReadableError(const QString& message) {
  return capitalised(withoutRepeats(withoutTransferNoise(withoutRawBodies(message.trimmed()))));
}

ErrorLines SplitError(const QString& message) {
  const QString text = ReadableError(message);
  if (text.isEmpty()) return {"Sync error", {}};
  // The first clause ends at ": " or "; " outside parentheses.
  int depth = 0;
  qsizetype cut = -1;
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    const QChar c = text[i];
    if (c == '(') ++depth;
    // A stray closing parenthesis must not take the depth below zero, or no later separator would
    // count.
    if (c == ')' && depth > 0) --depth;
    if (depth == 0 && (c == ':' || c == ';') && text[i + 1] == ' ') {
      cut = i;
      break;
    }
  }
  const QString first = cut < 0 ? text : text.left(cut);
  // Looks at the original message too, because ReadableError has already capitalised the text.
  const bool sentence = first.at(0).isUpper() && message.trimmed().at(0).isUpper();
  if (!sentence || first.size() > kMaxHeadline) return {"Sync error", text};
  // "Login failed (HTTP 401): bad password" gives "Login failed (HTTP 401)" and "Bad password";
  // the 2 skips the separator and its space.
  return {first, cut < 0 ? QString() : capitalised(text.mid(cut + 2).trimmed())};
}

}  // namespace nimbrel
