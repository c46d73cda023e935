// Readable Qt strings in test failure messages.
#ifndef KV6420_TESTS_QT_PRINT_H
#define KV6420_TESTS_QT_PRINT_H

#include <QString>
#include <QStringList>
#include <ostream>

// Quotes Qt strings in googletest messages; both overloads are found through argument-dependent
// lookup.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << '[';
  // Each item, the last included, is followed by a comma.
  for (const QString& s : l) *os << '"' << s.toStdString() << "\", ";
  *os << ']';
}

#endif
