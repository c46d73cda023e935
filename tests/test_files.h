// Whole-file reads and writes for tests.
#ifndef KV6420_TESTS_TEST_FILES_H
#define KV6420_TESTS_TEST_FILES_H

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>

// A file that cannot be opened reads as empty, just like an empty file.
inline QByteArray ReadBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces old contents. A failed ASSERT leaves only this function.
inline void WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(bytes);
}

#endif
