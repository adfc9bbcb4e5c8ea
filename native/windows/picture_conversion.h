// Desktop image (a BGRA texture at the monitor's size) to the NV12 picture the encoder takes:
// on the graphics processor with the Direct3D 11 video processor when it is usable, else on the
// main processor with the portable converter.
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <wrl/client.h>

#include <cstdint>
#include <vector>

#include "portable/picture_convert.h"

namespace wf_windows {

class PictureConversion {
 public:
  PictureConversion() = default;
  ~PictureConversion();
  PictureConversion(const PictureConversion&) = delete;
  PictureConversion& operator=(const PictureConversion&) = delete;

  // Computes the picture size and creates the textures; false with "out of graphics memory".
  bool Open(ID3D11Device* device, ID3D11DeviceContext* context, int source_width, int source_height,
            int longest_side);
  // Receives each desktop image.
  ID3D11Texture2D* copy_texture() const { return copy_.Get(); }
  // Converts the copy texture into nv12 (picture width x height x 3 / 2 bytes).
  bool Convert(uint8_t* nv12);

  bool gpu() const { return gpu_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  bool OpenVideoProcessor(ID3D11Device* device, ID3D11DeviceContext* context);
  bool ConvertOnGpu(uint8_t* nv12);
  bool ConvertOnCpu(uint8_t* nv12);

  template <typename T>
  using Com = Microsoft::WRL::ComPtr<T>;
  Com<ID3D11DeviceContext> context_;
  Com<ID3D11Texture2D> copy_;          // BGRA, source size
  Com<ID3D11Texture2D> bgra_staging_;  // main-processor path
  Com<ID3D11VideoDevice> video_device_;
  Com<ID3D11VideoContext> video_context_;
  Com<ID3D11VideoProcessorEnumerator> enumerator_;
  Com<ID3D11VideoProcessor> processor_;
  Com<ID3D11Texture2D> nv12_, nv12_staging_;
  Com<ID3D11VideoProcessorInputView> input_view_;
  Com<ID3D11VideoProcessorOutputView> output_view_;
  bool gpu_ = false;
  int source_width_ = 0, source_height_ = 0, width_ = 0, height_ = 0;
  wf_scaler scaler_{};
};

}  // namespace wf_windows
