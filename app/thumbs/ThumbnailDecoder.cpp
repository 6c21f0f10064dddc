#include "ThumbnailDecoder.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QIODevice>
#include <QPainter>

#include <libheif/heif.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// A file read with pread from its start, whatever its descriptor's position.
class TPreadDevice : public QIODevice {
public:
  explicit TPreadDevice(int AFd) : Fd(AFd) {
    struct stat St {};
    Length = ::fstat(Fd, &St) == 0 ? int64_t(St.st_size) : 0;
    open(QIODevice::ReadOnly);
  }
  bool isSequential() const override { return false; }
  qint64 size() const override { return Length; }

protected:
  qint64 readData(char* Data, qint64 Max) override {
    ssize_t Got;
    do Got = ::pread(Fd, Data, size_t(Max), off_t(pos()));
    while (Got < 0 && errno == EINTR);
    return Got < 0 ? -1 : qint64(Got);
  }
  qint64 writeData(const char*, qint64) override { return -1; }

private:
  int Fd;
  int64_t Length;
};

// The JPEG decoder says a file ends too early only as a warning, and then gives a picture
// grey below the cut. The warning is caught on the thread that decodes.
thread_local bool* CutShort = nullptr;
QtMessageHandler EarlierHandler = nullptr;

void CatchDecoderWarnings(QtMsgType Type, const QMessageLogContext& Context, const QString& Message) {
  if (CutShort && Type == QtWarningMsg) {
    if (Message.contains(QLatin1String("premature end"), Qt::CaseInsensitive)) *CutShort = true;
    return;   // the decoder's complaints about a client's file are not the server's log
  }
  if (EarlierHandler) EarlierHandler(Type, Context, Message);
}

void PrepareOnce() {
  static std::once_flag Once;
  std::call_once(Once, [] { EarlierHandler = qInstallMessageHandler(CatchDecoderWarnings); });
}

TThumbnailImage Failed(TThumbnailFailure Failure, std::string Reason) { return {{}, Failure, std::move(Reason)}; }

// The pictures being decoded at once share one amount of memory: a few large PNGs wait for
// each other instead of adding up. One larger than all of it runs alone.
class TDecodeMemory {
public:
  class THeld {
  public:
    THeld(TDecodeMemory& AOwner, int64_t ABytes) : Owner(AOwner), Bytes(ABytes) {}
    ~THeld() { Owner.Give(Bytes); }
    THeld(const THeld&) = delete;
    THeld& operator=(const THeld&) = delete;

  private:
    TDecodeMemory& Owner;
    int64_t Bytes;
  };
  THeld Take(int64_t Bytes) {
    Bytes = std::min(Bytes, Budget);
    std::unique_lock Guard(Lock);
    Freed.wait(Guard, [&] { return Used + Bytes <= Budget; });
    Used += Bytes;
    return THeld(*this, Bytes);
  }

private:
  void Give(int64_t Bytes) {
    {
      std::lock_guard Guard(Lock);
      Used -= Bytes;
    }
    Freed.notify_all();
  }
  static constexpr int64_t Budget = 192ll << 20;
  std::mutex Lock;   // guards Used
  std::condition_variable Freed;
  int64_t Used = 0;
};

TDecodeMemory& DecodeMemory() {
  static TDecodeMemory Memory;
  return Memory;
}

QSize Fitted(QSize Size, int LongSide) {
  if (Size.width() <= LongSide && Size.height() <= LongSide) return Size;
  QSize S = Size.scaled(LongSide, LongSide, Qt::KeepAspectRatio);
  return S.expandedTo(QSize(1, 1));
}

TThumbnailImage AsJpeg(QImage Image, const TThumbnailLimits& Limits) {
  if (Image.hasAlphaChannel()) {
    // JPEG has no transparency: a transparent picture is shown on white.
    QImage Flat(Image.size(), QImage::Format_RGB32);
    Flat.fill(Qt::white);
    QPainter Painter(&Flat);
    Painter.drawImage(0, 0, Image);
    Painter.end();
    Image = std::move(Flat);
  }
  QByteArray Bytes;
  QBuffer Buffer(&Bytes);
  Buffer.open(QIODevice::WriteOnly);
  QImageWriter Writer(&Buffer, "jpeg");
  Writer.setQuality(Limits.Quality);
  if (!Writer.write(Image)) return Failed(TThumbnailFailure::Damaged, Writer.errorString().toStdString());
  return {std::string(Bytes.constData(), size_t(Bytes.size())), TThumbnailFailure::None, {}};
}

TThumbnailImage DecodeWithQt(int Fd, const TThumbnailLimits& Limits) {
  PrepareOnce();
  bool Cut = false;
  CutShort = &Cut;
  struct TStopCatching {
    ~TStopCatching() { CutShort = nullptr; }
  } StopCatching;
  TPreadDevice Device(Fd);
  QImageReader Reader(&Device);
  Reader.setAutoTransform(true);
  const QByteArray Format = Reader.format();
  if (Format.isEmpty()) return Failed(TThumbnailFailure::NotImage, "no known picture format");
  if (Format != "jpeg" && Format != "png" && Format != "webp" && Format != "gif")
    return Failed(TThumbnailFailure::NotImage, "format " + Format.toStdString());
  const QSize Size = Reader.size();
  if (!Size.isValid() || Size.isEmpty()) return Failed(TThumbnailFailure::Damaged, "no readable size");
  const int64_t Pixels = int64_t(Size.width()) * Size.height();
  // JPEG is read already shrunk (a power of two down to an eighth per side): its memory is
  // an eighth's worth, the others' the whole picture's.
  if (Pixels > (Format == "jpeg" ? Limits.MaxScaledPixels : Limits.MaxWholePixels))
    return Failed(TThumbnailFailure::TooLarge, std::to_string(Size.width()) + "x" + std::to_string(Size.height()));
  Reader.setScaledSize(Fitted(Size, Limits.LongSide));
  // Four bytes a pixel decoded whole. A JPEG is decoded shrunk, but a progressive one keeps
  // the whole picture's coefficients while it is read: about three bytes a pixel.
  const auto Held = DecodeMemory().Take((Format == "jpeg" ? Pixels * 3 : Pixels * 4) + (1 << 20));
  QImage Image = Reader.read();
  if (Image.isNull()) return Failed(TThumbnailFailure::Damaged, Reader.errorString().toStdString());
  if (Cut) return Failed(TThumbnailFailure::Damaged, "file ends too early");
  // The reader's own scaling is exact; a rotated picture was scaled before it was turned.
  if (Image.width() > Limits.LongSide || Image.height() > Limits.LongSide)
    Image = Image.scaled(Fitted(Image.size(), Limits.LongSide), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return AsJpeg(std::move(Image), Limits);
}

// libheif reads through these, with pread.
struct THeifSource {
  int Fd;
  int64_t Size;
  int64_t Pos = 0;
};
int64_t HeifPosition(void* User) { return static_cast<THeifSource*>(User)->Pos; }
int HeifRead(void* Data, size_t Count, void* User) {
  auto* S = static_cast<THeifSource*>(User);
  char* At = static_cast<char*>(Data);
  while (Count > 0) {
    const ssize_t Got = ::pread(S->Fd, At, Count, off_t(S->Pos));
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) return 1;
    At += Got;
    Count -= size_t(Got);
    S->Pos += Got;
  }
  return 0;
}
int HeifSeek(int64_t Position, void* User) {
  auto* S = static_cast<THeifSource*>(User);
  if (Position < 0 || Position > S->Size) return 1;
  S->Pos = Position;
  return 0;
}
heif_reader_grow_status HeifWait(int64_t Size, void* User) {
  return Size <= static_cast<THeifSource*>(User)->Size ? heif_reader_grow_status_size_reached
                                                       : heif_reader_grow_status_size_beyond_eof;
}

struct THeifContext {
  heif_context* Context = heif_context_alloc();
  heif_image_handle* Primary = nullptr;
  heif_image_handle* Small = nullptr;
  heif_image* Image = nullptr;
  ~THeifContext() {
    if (Image) heif_image_release(Image);
    if (Small) heif_image_handle_release(Small);
    if (Primary) heif_image_handle_release(Primary);
    heif_context_free(Context);
  }
};

TThumbnailImage DecodeWithHeif(int Fd, int64_t Size, const TThumbnailLimits& Limits) {
  static const heif_reader Reader = [] {
    heif_reader R {};
    R.reader_api_version = 1;
    R.get_position = HeifPosition;
    R.read = HeifRead;
    R.seek = HeifSeek;
    R.wait_for_file_size = HeifWait;
    return R;
  }();
  THeifSource Source{Fd, Size};
  THeifContext H;
  if (!H.Context) return Failed(TThumbnailFailure::Damaged, "no memory");
  heif_error Error = heif_context_read_from_reader(H.Context, &Reader, &Source, nullptr);
  if (Error.code != heif_error_Ok) return Failed(TThumbnailFailure::Damaged, Error.message);
  Error = heif_context_get_primary_image_handle(H.Context, &H.Primary);
  if (Error.code != heif_error_Ok) return Failed(TThumbnailFailure::Damaged, Error.message);
  const int Width = heif_image_handle_get_width(H.Primary), Height = heif_image_handle_get_height(H.Primary);
  if (Width <= 0 || Height <= 0) return Failed(TThumbnailFailure::Damaged, "no readable size");
  if (int64_t(Width) * Height > Limits.MaxWholePixels)
    return Failed(TThumbnailFailure::TooLarge, std::to_string(Width) + "x" + std::to_string(Height));
  // A phone's file carries a small picture of its own: decoding it is far cheaper.
  heif_image_handle* Use = H.Primary;
  const int Count = heif_image_handle_get_number_of_thumbnails(H.Primary);
  if (Count > 0) {
    heif_item_id Ids[8];
    const int Listed = heif_image_handle_get_list_of_thumbnail_IDs(H.Primary, Ids, std::min(Count, 8));
    for (int I = 0; I < Listed && !H.Small; ++I) {
      heif_image_handle* Candidate = nullptr;
      if (heif_image_handle_get_thumbnail(H.Primary, Ids[I], &Candidate).code != heif_error_Ok) continue;
      if (std::max(heif_image_handle_get_width(Candidate), heif_image_handle_get_height(Candidate)) >= Limits.LongSide)
        H.Small = Candidate;
      else
        heif_image_handle_release(Candidate);
    }
    if (H.Small) Use = H.Small;
  }
  // The decoded picture in three bytes a pixel, and libheif's own planes of about half that.
  const auto Held = DecodeMemory().Take(int64_t(heif_image_handle_get_width(Use)) * heif_image_handle_get_height(Use) *
                                        9 / 2 + (1 << 20));
  Error = heif_decode_image(Use, &H.Image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  if (Error.code != heif_error_Ok) return Failed(TThumbnailFailure::Damaged, Error.message);
  int Stride = 0;
  const uint8_t* Plane = heif_image_get_plane_readonly(H.Image, heif_channel_interleaved, &Stride);
  const int W = heif_image_get_width(H.Image, heif_channel_interleaved),
            Hh = heif_image_get_height(H.Image, heif_channel_interleaved);
  if (!Plane || W <= 0 || Hh <= 0) return Failed(TThumbnailFailure::Damaged, "no picture in the file");
  const QImage Decoded(Plane, W, Hh, Stride, QImage::Format_RGB888);
  QImage Image = Decoded.scaled(Fitted(Decoded.size(), Limits.LongSide), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  if (Image.constBits() == Decoded.constBits()) Image = Decoded.copy();
  return AsJpeg(std::move(Image), Limits);
}

} // namespace

TThumbnailImage DecodeThumbnail(int Fd, const TThumbnailLimits& Limits) {
  struct stat St {};
  if (::fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) return Failed(TThumbnailFailure::NotImage, "not a file");
  unsigned char Head[32] = {};
  const ssize_t Got = ::pread(Fd, Head, sizeof Head, 0);
  if (Got < 12) return Failed(TThumbnailFailure::NotImage, "too short");
  if (heif_check_filetype(Head, int(Got)) == heif_filetype_yes_supported)
    return DecodeWithHeif(Fd, int64_t(St.st_size), Limits);
  return DecodeWithQt(Fd, Limits);
}
