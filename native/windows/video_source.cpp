// One captured monitor: desktop duplication on the monitor's own adapter, conversion to NV12,
// the pointer drawn in on request, and the H.264 encoder; wf_video_next is the pacing loop's
// single step.
#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "portable/capture_retry.h"
#include "portable/last_error.h"
#include "portable/picture_convert.h"
#include "wf.h"
#include "windows/cursor.h"
#include "windows/duplication.h"
#include "windows/h264_encoder.h"
#include "windows/picture_conversion.h"
#include "windows/runtime.h"

using Microsoft::WRL::ComPtr;
using wf_windows::NowMs;

struct WFVideo {
  int adapter = 0, output = 0, x = 0, y = 0, w = 0, h = 0;
  ComPtr<IDXGIAdapter1> dxgi_adapter;
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<IDXGIOutput1> dxgi_output;
  ComPtr<IDXGIOutputDuplication> duplication;  // null while capture is lost
  int source_width = 0, source_height = 0;
  wf_windows::PictureConversion conversion;
  std::vector<uint8_t> picture;  // the last converted picture, never with the pointer
  bool have_picture = false;
  wf_portable::LostCapture lost;
  wf_windows::H264Encoder encoder;
  int frame_rate = 30;
  std::atomic<int> force_key{1};
  std::atomic<int> pending_bitrate{0};
  std::atomic<int> show_pointer{1};
  double last_encode_ms = 0;
  std::vector<uint8_t> scratch;  // the picture with the pointer drawn in
  wf_windows::CursorCache pointer;
  int last_pointer_x = -100000, last_pointer_y = -100000;
  HCURSOR last_pointer_shape = nullptr;
  bool pointer_drawn = false;
  int no_output_count = 0;
};

namespace {

// The mode size of the duplication.
void DuplicationSize(IDXGIOutputDuplication* duplication, int* width, int* height) {
  DXGI_OUTDUPL_DESC desc;
  duplication->GetDesc(&desc);
  *width = static_cast<int>(desc.ModeDesc.Width);
  *height = static_cast<int>(desc.ModeDesc.Height);
}

bool OpenCapture(WFVideo* video, int longest_side) {
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory))) ||
      FAILED(factory->EnumAdapters1(static_cast<UINT>(video->adapter), &video->dxgi_adapter))) {
    wf_set_error("graphics adapter %d not found", video->adapter);
    return false;
  }
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                      D3D_FEATURE_LEVEL_10_0};
  HRESULT result = E_FAIL;
  for (UINT flags :
       {static_cast<UINT>(D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT),
        static_cast<UINT>(D3D11_CREATE_DEVICE_BGRA_SUPPORT)}) {
    result =
        D3D11CreateDevice(video->dxgi_adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, flags,
                          levels, 3, D3D11_SDK_VERSION, &video->device, nullptr, &video->context);
    if (SUCCEEDED(result)) break;
  }
  if (FAILED(result)) {
    wf_set_error("could not start Direct3D (0x%08lx)", static_cast<unsigned long>(result));
    return false;
  }
  ComPtr<IDXGIOutput> output;
  if (FAILED(video->dxgi_adapter->EnumOutputs(static_cast<UINT>(video->output), &output)) ||
      FAILED(output.As(&video->dxgi_output))) {
    wf_set_error("monitor %d not found", video->output);
    return false;
  }
  if (FAILED(wf_windows::CreateDuplication(video->dxgi_output.Get(), video->device.Get(),
                                           &video->duplication))) {
    return false;
  }
  DuplicationSize(video->duplication.Get(), &video->source_width, &video->source_height);
  if (video->source_width < 16 || video->source_height < 16) {
    wf_set_error("monitor reports no size");
    return false;
  }
  if (!video->conversion.Open(video->device.Get(), video->context.Get(), video->source_width,
                              video->source_height, longest_side)) {
    return false;
  }
  video->picture.assign(
      static_cast<size_t>(video->conversion.width()) * video->conversion.height() * 3 / 2, 0);
  return true;
}

// 1 new picture converted, 0 nothing, -1 failure, -2 the monitor changed size.
int Acquire(WFVideo* video, UINT timeout_ms) {
  if (!video->duplication) {
    if (!video->lost.AttemptDue(NowMs())) {
      wf_windows::SleepMs(timeout_ms < 50 ? timeout_ms : 50);
      return 0;
    }
    if (FAILED(wf_windows::CreateDuplication(video->dxgi_output.Get(), video->device.Get(),
                                             &video->duplication))) {
      return video->lost.Failed() ? -1 : 0;  // the text of the latest attempt stays set
    }
    video->lost.Succeeded();
    int width = 0, height = 0;
    DuplicationSize(video->duplication.Get(), &width, &height);
    if (width != video->source_width || height != video->source_height) return -2;
  }
  DXGI_OUTDUPL_FRAME_INFO info;
  ComPtr<IDXGIResource> resource;
  const HRESULT result = video->duplication->AcquireNextFrame(timeout_ms, &info, &resource);
  if (result == DXGI_ERROR_WAIT_TIMEOUT) return 0;
  if (FAILED(result)) {
    video->duplication.Reset();
    video->lost.last_attempt_ms = 0;  // re-created at once by the next call
    return 0;
  }
  bool copied = false;
  ComPtr<ID3D11Texture2D> texture;
  // A zero present time means only the pointer moved.
  if (info.LastPresentTime.QuadPart != 0 && resource && SUCCEEDED(resource.As(&texture))) {
    video->context->CopyResource(video->conversion.copy_texture(), texture.Get());
    copied = true;
  }
  texture.Reset();
  resource.Reset();
  video->duplication->ReleaseFrame();
  if (!copied) return 0;
  if (!video->conversion.Convert(video->picture.data())) {
    wf_set_error("could not read the picture back from the graphics card");
    return -1;
  }
  video->have_picture = true;
  return 1;
}

}  // namespace

extern "C" WFVideo* wf_video_open(const wf_display* display, int32_t max_long_side, int32_t fps,
                                  int32_t bitrate, int32_t software_only) {
  wf_windows::EnsureCom();
  std::unique_ptr<WFVideo> video(new (std::nothrow) WFVideo);
  if (!video) {
    wf_set_error("out of memory");
    return nullptr;
  }
  video->adapter = display->adapter;
  video->output = display->output;
  video->x = display->x;
  video->y = display->y;
  video->w = display->w;
  video->h = display->h;
  video->frame_rate = fps > 0 ? fps : 30;
  if (!OpenCapture(video.get(), max_long_side)) return nullptr;
  if (!video->encoder.Open(video->conversion.width(), video->conversion.height(), video->frame_rate,
                           bitrate, software_only != 0)) {
    return nullptr;
  }
  video->scratch.resize(video->picture.size());
  return video.release();
}

extern "C" void wf_video_size(WFVideo* video, int32_t* width, int32_t* height) {
  if (width != nullptr) *width = video->conversion.width();
  if (height != nullptr) *height = video->conversion.height();
}

extern "C" const char* wf_video_encoder(WFVideo* video) {
  static thread_local std::string text;
  text = video->encoder.name();
  if (!video->conversion.gpu()) text += ", colours converted on the processor";
  return text.c_str();
}

extern "C" int32_t wf_video_next(WFVideo* video, const uint8_t** data, int32_t* length,
                                 int32_t* key) {
  wf_windows::EnsureCom();
  wf_windows::SleepMs(1000.0 / video->frame_rate + video->last_encode_ms - NowMs());
  const int acquired = Acquire(video, 100);
  if (acquired < 0) return acquired;
  if (!video->have_picture) return 0;

  const bool drawn_before = video->pointer_drawn;
  bool draw = false, pointer_changed = drawn_before, encode_now = false;
  POINT position = {-100000, -100000};
  if (video->show_pointer.load()) {
    const bool shape = wf_windows::CapturePointer(video->pointer, &position, nullptr);
    const bool inside = shape && position.x >= video->x - 64 && position.y >= video->y - 64 &&
                        position.x <= video->x + video->w + 63 &&
                        position.y <= video->y + video->h + 63;
    if (inside) {
      draw = true;
      const bool moved = position.x != video->last_pointer_x || position.y != video->last_pointer_y;
      encode_now = !drawn_before || moved;
      pointer_changed = video->pointer.shape != video->last_pointer_shape;
    }
  }
  const bool key_frame = video->force_key.exchange(0) != 0;
  const double now = NowMs();
  if (!encode_now && acquired != 1 && !pointer_changed && now - video->last_encode_ms < 500 &&
      !key_frame) {
    return 0;
  }
  if (const int bitrate = video->pending_bitrate.exchange(0); bitrate > 0) {
    video->encoder.SetBitrate(bitrate);
  }
  const uint8_t* picture = video->picture.data();
  if (draw) {
    std::memcpy(video->scratch.data(), video->picture.data(), video->picture.size());
    const wf_pointer_image image = {video->pointer.pixels.data(), video->pointer.width,
                                    video->pointer.height, video->pointer.hot_x,
                                    video->pointer.hot_y};
    wf_draw_pointer(video->scratch.data(), video->conversion.width(), video->conversion.height(),
                    &image, position.x, position.y, video->x, video->y, video->w, video->h);
    picture = video->scratch.data();
  }
  video->pointer_drawn = draw;
  video->last_encode_ms = now;
  video->last_pointer_x = position.x;
  video->last_pointer_y = position.y;
  video->last_pointer_shape = video->pointer.shape;

  const int encoded = video->encoder.Encode(picture, key_frame);
  if (encoded < 0) return -1;
  if (encoded == 0) {
    if (++video->no_output_count > 30) {
      wf_set_error("the video encoder produced nothing");
      return -1;
    }
    return 0;
  }
  video->no_output_count = 0;
  *data = video->encoder.output().data();
  *length = static_cast<int32_t>(video->encoder.output().size());
  *key = video->encoder.key() ? 1 : 0;
  return 1;
}

extern "C" int32_t wf_video_header(WFVideo* video, const uint8_t** data) {
  const std::vector<uint8_t>& header = video->encoder.header();
  if (header.empty()) return 0;
  *data = header.data();
  return static_cast<int32_t>(header.size());
}

extern "C" void wf_video_set_bitrate(WFVideo* video, int32_t bitrate) {
  video->pending_bitrate.store(bitrate);
}

extern "C" void wf_video_force_key(WFVideo* video) { video->force_key.store(1); }

extern "C" void wf_video_show_cursor(WFVideo* video, int32_t show) {
  video->show_pointer.store(show != 0 ? 1 : 0);
}

extern "C" void wf_video_close(WFVideo* video) {
  if (video == nullptr) return;
  video->encoder.Close();
  delete video;
}
