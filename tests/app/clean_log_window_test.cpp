// The tester keeps Clean_16MEG as the way to a clean memory, and its log says
// when MAKE or a file load went over what a memory test left.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <QFileInfo>

#include "core/decoder.h"
#include "kv6420.h"
#include "window_fixture.h"

namespace {

int64_t Warnings(const QStringList& log) {
  return log.filter(QStringLiteral("holds memory test patterns under this download")).size();
}

TEST_F(WindowTest, LogSaysWhenADownloadGoesOverMemoryTestPatterns) {
  Start("cards=1");
  Click("Make_BitBtn");
  EXPECT_EQ(Warnings(Log()), 0);  // nothing tested yet

  form_->SetEngineeringMode(true);
  Click("MemTestButton");
  Click("Make_BitBtn");  // 32,768 samples on channel 1
  const QStringList log = Log();
  ASSERT_EQ(Warnings(log), 1) << log.join('\n').toStdString();
  EXPECT_EQ(log[log.size() - 2],
            QStringLiteral("Card 1 holds memory test patterns under this download (words 0 to 262207): the channels "
                           "it does not write keep their upper bits, which the card reads as segment ends, repeat "
                           "counts and markers."));
  EXPECT_EQ(log.last(), QStringLiteral("Hit \"Clean_16MEG\", then download again."));
  // And so it is: the area decodes as many segments.
  kv6420::core::Session& s = form_->session();
  EXPECT_GT(kv6420::core::Decode(s.ReadImage(1, 0, 262208)).segments.size(), 1u);

  Click("Clean_BitBtn");
  Click("Make_BitBtn");
  EXPECT_EQ(Warnings(Log()), 1);  // no new one
  EXPECT_EQ(kv6420::core::Decode(s.ReadImage(1, 0, 262208)).segments.size(), 1u);
}

// The Waveforms page's download check reads the area back anyway: it checks
// it through the decoder too, and says what stands in the way.
TEST_F(WindowTest, DownloadCheckNamesWhatTheSegmentsAreaHoldsBesideIt) {
  Start("cards=1");
  const QString path = QDir::temp().filePath(QStringLiteral("kv6420-patterns-%1.txt").arg(QCoreApplication::applicationPid()));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  for (int i = 0; i < 64; ++i) f.write(QByteArray::number(2 * i) + "\n");
  f.close();
  next_file_ = path;
  form_->SetEngineeringMode(true);
  Click("MemTestButton");
  Click("Load_Waveform_File_BitBtn");  // checked by default
  QStringList log = Log();
  const QString name = QFileInfo(path).fileName();
  EXPECT_TRUE(log.contains(QStringLiteral("Download check (%1, card 1): 134 words read back as written").arg(name)))
      << log.join('\n').toStdString();
  EXPECT_TRUE(log.last().startsWith(
      QStringLiteral("Download check (%1, card 1): words 0 to 575 hold more than this segment's program: ").arg(name)))
      << log.last().toStdString();
  Click("Clean_BitBtn");
  Click("Load_Waveform_File_BitBtn");
  QFile::remove(path);
  log = Log();
  EXPECT_EQ(log.last(), QStringLiteral("Download check (%1, card 1): 134 words read back as written").arg(name));
}

}  // namespace
