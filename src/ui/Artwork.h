#pragma once
#include <QImage>

#include "ui/ImageList.h"

// The pictures of the program, painted in code so that no binary artwork has
// to be carried around.

// The shared picture strip: 640 x 244 pixels, fuchsia where transparent, laid
// out as the image lists below expect.
QImage PaintIDataStrip();
// The picture of the splash window and the About box.
QImage PaintAboutImage();

// Image numbers of the strip used by the windows.
namespace Glyph {
constexpr int Settings = 19;
constexpr int AddBase = 40;  // four states: normal, disabled, pressed, down
constexpr int About = 52;
constexpr int Help = 56;
constexpr int ClearBase = 72;  // four states
constexpr int ServerStop = 104;
constexpr int ServerStart = 108;
constexpr int Exit = 112;
constexpr int Refresh = 240;  // the first image of the row at 164
constexpr int Folder = 241;
constexpr int Find = 242;
constexpr int Sms = 243;
constexpr int Maintenance = 244;
constexpr int Export = 245;
constexpr int Users = 246;
}  // namespace Glyph

namespace StatusImage {
constexpr int On = 9;
constexpr int Off = 10;
}  // namespace StatusImage

// The six image lists shared by every window, cut from the strip.
class TImageLists {
public:
  TImageLists();
  explicit TImageLists(const QImage& strip);

  TImageList ilGlyphs{16, 16};
  TImageList ilStatuses{16, 16};
  TImageList ilTrayIcon{16, 16};
  TImageList ilEditButtons{10, 10};
  TImageList ilRadioButtons{29, 26};
  TImageList ilDialog64{64, 64};

  // The lists of the running program (built on first use; GUI thread only).
  static const TImageLists& Shared();

private:
  void Build(const QImage& strip);
};
