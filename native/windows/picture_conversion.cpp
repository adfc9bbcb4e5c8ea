#include "windows/picture_conversion.h"

#include <cstring>

#include "portable/last_error.h"

namespace wf_windows {
namespace {

D3D11_TEXTURE2D_DESC TextureDesc(int width, int height, DXGI_FORMAT format, D3D11_USAGE usage,
                                 UINT bind, UINT cpu) {
  D3D11_TEXTURE2D_DESC desc = {};
  desc.Width = static_cast<UINT>(width);
  desc.Height = static_cast<UINT>(height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Usage = usage;
  desc.BindFlags = bind;
  desc.CPUAccessFlags = cpu;
  return desc;
}

}  // namespace

PictureConversion::~PictureConversion() { wf_scaler_free(&scaler_); }

bool PictureConversion::Open(ID3D11Device* device, ID3D11DeviceContext* context, int source_width,
                             int source_height, int longest_side) {
  context_ = context;
  source_width_ = source_width;
  source_height_ = source_height;
  wf_picture_size(source_width, source_height, longest_side, &width_, &height_);
  const auto copy =
      TextureDesc(source_width, source_height, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT,
                  D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0);
  if (FAILED(device->CreateTexture2D(&copy, nullptr, &copy_))) {
    wf_set_error("out of graphics memory");
    return false;
  }
  gpu_ = OpenVideoProcessor(device, context);
  if (gpu_) return true;
  // Whatever the video processor left half made is dropped; the main processor converts.
  video_device_.Reset();
  video_context_.Reset();
  enumerator_.Reset();
  processor_.Reset();
  nv12_.Reset();
  nv12_staging_.Reset();
  input_view_.Reset();
  output_view_.Reset();
  const auto staging = TextureDesc(source_width, source_height, DXGI_FORMAT_B8G8R8A8_UNORM,
                                   D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
  if (FAILED(device->CreateTexture2D(&staging, nullptr, &bgra_staging_)) ||
      !wf_scaler_init(&scaler_, source_width, source_height, width_, height_)) {
    wf_set_error("out of graphics memory");
    return false;
  }
  return true;
}

bool PictureConversion::OpenVideoProcessor(ID3D11Device* device, ID3D11DeviceContext* context) {
  if (FAILED(device->QueryInterface(IID_PPV_ARGS(&video_device_))) ||
      FAILED(context->QueryInterface(IID_PPV_ARGS(&video_context_)))) {
    return false;
  }
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content = {};
  content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  content.InputFrameRate = {60, 1};
  content.InputWidth = static_cast<UINT>(source_width_);
  content.InputHeight = static_cast<UINT>(source_height_);
  content.OutputFrameRate = {60, 1};
  content.OutputWidth = static_cast<UINT>(width_);
  content.OutputHeight = static_cast<UINT>(height_);
  content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
  if (FAILED(video_device_->CreateVideoProcessorEnumerator(&content, &enumerator_))) return false;
  UINT input_support = 0, output_support = 0;
  if (FAILED(enumerator_->CheckVideoProcessorFormat(DXGI_FORMAT_B8G8R8A8_UNORM, &input_support)) ||
      !(input_support & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT) ||
      FAILED(enumerator_->CheckVideoProcessorFormat(DXGI_FORMAT_NV12, &output_support)) ||
      !(output_support & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT)) {
    return false;
  }
  if (FAILED(video_device_->CreateVideoProcessor(enumerator_.Get(), 0, &processor_))) return false;
  const auto nv12 = TextureDesc(width_, height_, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT,
                                D3D11_BIND_RENDER_TARGET, 0);
  const auto staging =
      TextureDesc(width_, height_, DXGI_FORMAT_NV12, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
  if (FAILED(device->CreateTexture2D(&nv12, nullptr, &nv12_)) ||
      FAILED(device->CreateTexture2D(&staging, nullptr, &nv12_staging_))) {
    return false;
  }
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC output = {};
  output.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC input = {};
  input.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  if (FAILED(video_device_->CreateVideoProcessorOutputView(nv12_.Get(), enumerator_.Get(), &output,
                                                           &output_view_)) ||
      FAILED(video_device_->CreateVideoProcessorInputView(copy_.Get(), enumerator_.Get(), &input,
                                                          &input_view_))) {
    return false;
  }
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE full_range_rgb = {};  // playback, 0-255 RGB
  video_context_->VideoProcessorSetStreamColorSpace(processor_.Get(), 0, &full_range_rgb);
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE bt709 = {};
  bt709.YCbCr_Matrix = 1;
  bt709.Nominal_Range = D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235;
  video_context_->VideoProcessorSetOutputColorSpace(processor_.Get(), &bt709);
  video_context_->VideoProcessorSetStreamFrameFormat(processor_.Get(), 0,
                                                     D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
  video_context_->VideoProcessorSetStreamAutoProcessingMode(processor_.Get(), 0, FALSE);
  return true;
}

bool PictureConversion::Convert(uint8_t* nv12) {
  return gpu_ ? ConvertOnGpu(nv12) : ConvertOnCpu(nv12);
}

bool PictureConversion::ConvertOnGpu(uint8_t* nv12) {
  D3D11_VIDEO_PROCESSOR_STREAM stream = {};
  stream.Enable = TRUE;
  stream.pInputSurface = input_view_.Get();
  if (FAILED(
          video_context_->VideoProcessorBlt(processor_.Get(), output_view_.Get(), 0, 1, &stream))) {
    return false;
  }
  context_->CopyResource(nv12_staging_.Get(), nv12_.Get());
  D3D11_MAPPED_SUBRESOURCE mapped;
  if (FAILED(context_->Map(nv12_staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped))) return false;
  const auto* data = static_cast<const uint8_t*>(mapped.pData);
  const size_t width = static_cast<size_t>(width_);
  for (int row = 0; row < height_; ++row) {
    std::memcpy(nv12 + row * width, data + row * mapped.RowPitch, width);
  }
  uint8_t* uv = nv12 + width * static_cast<size_t>(height_);
  for (int row = 0; row < height_ / 2; ++row) {
    std::memcpy(uv + row * width, data + (height_ + row) * mapped.RowPitch, width);
  }
  context_->Unmap(nv12_staging_.Get(), 0);
  return true;
}

bool PictureConversion::ConvertOnCpu(uint8_t* nv12) {
  context_->CopyResource(bgra_staging_.Get(), copy_.Get());
  D3D11_MAPPED_SUBRESOURCE mapped;
  if (FAILED(context_->Map(bgra_staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped))) return false;
  wf_convert_bgrx_to_nv12(&scaler_, static_cast<const uint8_t*>(mapped.pData),
                          static_cast<int>(mapped.RowPitch), nv12);
  context_->Unmap(bgra_staging_.Get(), 0);
  return true;
}

}  // namespace wf_windows
