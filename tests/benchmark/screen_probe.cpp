#include "screen_probe.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xutil.h>

namespace qmz::benchmarks {

namespace {

uint32_t PixelOf(XImage* image, int x, int y) {
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
    const auto* row = reinterpret_cast<const uint32_t*>(image->data + y * image->bytes_per_line);
    return row[x] & 0xffffff;
  }
  return static_cast<uint32_t>(XGetPixel(image, x, y) & 0xffffff);
}

}  // namespace

PictureProbe::PictureProbe(Display* display, const juce::Image& picture, juce::Point<int> origin)
    : m_display(display), m_area(origin.x, origin.y, picture.getWidth(), picture.getHeight()) {
  const int screen = DefaultScreen(display);
  const juce::Rectangle<int> screenArea(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen));
  if (!picture.isValid() || !screenArea.contains(m_area)) return;
  const juce::Image::BitmapData bitmap(picture, juce::Image::BitmapData::readOnly);
  for (int y = 0; y < picture.getHeight(); ++y) {
    for (int x = 0; x < picture.getWidth(); ++x) {
      const juce::Colour colour = bitmap.getPixelColour(x, y);
      if (colour.getAlpha() == 255) m_opaque.push_back({x, y, colour.getARGB() & 0xffffff});
    }
  }
  m_usable = !m_opaque.empty();
  if (!m_usable || !XShmQueryExtension(display)) return;
  m_shmImage = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                               ZPixmap, nullptr, &m_shm, static_cast<unsigned>(m_area.getWidth()),
                               static_cast<unsigned>(m_area.getHeight()));
  if (m_shmImage == nullptr) return;
  m_shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(m_shmImage->bytes_per_line * m_shmImage->height), IPC_CREAT | 0600);
  m_shm.shmaddr = m_shm.shmid < 0 ? reinterpret_cast<char*>(-1) : static_cast<char*>(shmat(m_shm.shmid, nullptr, 0));
  m_shm.readOnly = False;
  const bool attached = m_shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &m_shm);
  if (attached) XSync(display, False);
  if (m_shm.shmid >= 0) shmctl(m_shm.shmid, IPC_RMID, nullptr);  // goes once both ends have detached
  if (!attached) {
    if (m_shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(m_shm.shmaddr);
    XDestroyImage(m_shmImage);
    m_shmImage = nullptr;
    return;
  }
  m_shmImage->data = m_shm.shmaddr;
}

PictureProbe::~PictureProbe() {
  if (m_shmImage == nullptr) return;
  XShmDetach(m_display, &m_shm);
  XSync(m_display, False);
  shmdt(m_shm.shmaddr);
  m_shmImage->data = nullptr;
  XDestroyImage(m_shmImage);
}

bool PictureProbe::OnScreen() {
  if (!m_usable) return false;
  const Window root = DefaultRootWindow(m_display);
  XImage* image = m_shmImage;
  if (image != nullptr) {
    if (!XShmGetImage(m_display, root, image, m_area.getX(), m_area.getY(), AllPlanes)) return false;
  } else {
    image = XGetImage(m_display, root, m_area.getX(), m_area.getY(), static_cast<unsigned>(m_area.getWidth()),
                      static_cast<unsigned>(m_area.getHeight()), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
  }
  bool all = true;
  for (const Pixel& pixel : m_opaque) {
    if (PixelOf(image, pixel.x, pixel.y) != pixel.rgb) {
      all = false;
      break;
    }
  }
  if (image != m_shmImage) XDestroyImage(image);
  return all;
}

}  // namespace qmz::benchmarks
