// Build tool: scales the one source picture to every icon size and writes a C++ source that
// holds them as PNG and as one ICO file (see app/icon.h), and writes each size as its own PNG
// file into the folder (SIZE.png) for the icon theme of the installed program.
//   make_icons SOURCE.png OUTPUT.cpp FOLDER
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Picture {
  int size = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, top row first
};

bool ReadSquare(const char* path, Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path) || image.width != image.height) return false;
  image.format = PNG_FORMAT_RGBA;
  picture.size = static_cast<int>(image.width);
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr) != 0;
}

// Area average with premultiplied alpha, so transparent edges do not darken.
Picture Scale(const Picture& source, int size) {
  Picture out{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  double step = static_cast<double>(source.size) / size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double sum[4] = {0, 0, 0, 0};
      int y0 = static_cast<int>(y * step), y1 = static_cast<int>((y + 1) * step);
      int x0 = static_cast<int>(x * step), x1 = static_cast<int>((x + 1) * step);
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          const std::uint8_t* p =
              &source.rgba[(static_cast<std::size_t>(sy) * source.size + sx) * 4];
          double a = p[3] / 255.0;
          for (int c = 0; c < 3; ++c) sum[c] += p[c] * a;
          sum[3] += a;
        }
      }
      std::uint8_t* q = &out.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      double n = static_cast<double>(y1 - y0) * (x1 - x0);
      for (int c = 0; c < 3; ++c)
        q[c] = sum[3] > 0 ? static_cast<std::uint8_t>(sum[c] / sum[3] + 0.5) : 0;
      q[3] = static_cast<std::uint8_t>(sum[3] / n * 255 + 0.5);
    }
  }
  return out;
}

std::string EncodePng(const Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = image.height = static_cast<png_uint_32>(picture.size);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t length = 0;
  png_image_write_to_memory(&image, nullptr, &length, 0, picture.rgba.data(), 0, nullptr);
  std::string bytes(length, '\0');
  if (!png_image_write_to_memory(&image, bytes.data(), &length, 0, picture.rgba.data(), 0,
                                 nullptr)) {
    return {};
  }
  bytes.resize(length);
  return bytes;
}

void Put16(std::string& out, unsigned value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}
void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}

// A 32-bit bitmap entry: the header, BGRA rows from the bottom, and an all-clear AND mask.
std::string Bitmap(const Picture& picture) {
  std::string out;
  int size = picture.size;
  int maskRow = ((size + 31) / 32) * 4;
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(size));
  Put32(out, static_cast<std::uint32_t>(size * 2));  // colour and mask together
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);
  Put32(out, static_cast<std::uint32_t>(size * size * 4 + maskRow * size));
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; ++x) {
      const std::uint8_t* p = &picture.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      out += static_cast<char>(p[2]);
      out += static_cast<char>(p[1]);
      out += static_cast<char>(p[0]);
      out += static_cast<char>(p[3]);
    }
  }
  out.append(static_cast<std::size_t>(maskRow) * size, '\0');
  return out;
}

std::string Ico(const std::vector<Picture>& pictures, const std::vector<std::string>& pngs) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    entries.push_back(pictures[i].size >= 256 ? pngs[i] : Bitmap(pictures[i]));
  }
  std::string out;
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, static_cast<unsigned>(entries.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    int size = pictures[i].size;
    out += static_cast<char>(size >= 256 ? 0 : size);
    out += static_cast<char>(size >= 256 ? 0 : size);
    out += '\0';
    out += '\0';
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, static_cast<std::uint32_t>(entries[i].size()));
    Put32(out, offset);
    offset += static_cast<std::uint32_t>(entries[i].size());
  }
  for (const auto& entry : entries) out += entry;
  return out;
}

void WriteArray(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "constexpr unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
  }
  out << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_icons SOURCE.png OUTPUT.cpp FOLDER\n";
    return 2;
  }
  Picture source;
  if (!ReadSquare(argv[1], source) || source.size < 256) {
    std::cerr << argv[1] << ": not a square PNG of at least 256 pixels\n";
    return 1;
  }
  std::vector<Picture> pictures;
  std::vector<std::string> pngs;
  for (int size : {16, 24, 32, 48, 64, 256}) {
    pictures.push_back(size == source.size ? source : Scale(source, size));
    pngs.push_back(EncodePng(pictures.back()));
    if (pngs.back().empty()) return 1;
    std::string path = std::string(argv[3]) + "/" + std::to_string(size) + ".png";
    if (!(std::ofstream(path, std::ios::binary) << pngs.back())) {
      std::cerr << path << ": could not write\n";
      return 1;
    }
  }
  std::ostringstream out;
  out << "// Generated by make_icons from " << argv[1] << "; do not edit.\n"
      << "#include \"app/icon.h\"\n\nnamespace wayfern::app {\nnamespace {\n\n";
  for (std::size_t i = 0; i < pictures.size(); ++i)
    WriteArray(out, "kPng" + std::to_string(i), pngs[i]);
  WriteArray(out, "kIco", Ico(pictures, pngs));
  out << "\nstd::string_view View(const unsigned char* data, std::size_t size) {\n"
      << "  return {reinterpret_cast<const char*>(data), size};\n}\n\n"
      << "const IconPicture kPictures[] = {\n";
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    out << "    {" << pictures[i].size << ", View(kPng" << i << ", sizeof kPng" << i << ")},\n";
  }
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const IconPicture> IconPictures() { return kPictures; }\n"
      << "std::string_view IconICO() { return View(kIco, sizeof kIco); }\n\n"
      << "}  // namespace wayfern::app\n";
  std::ofstream(argv[2], std::ios::binary) << out.str();
  return 0;
}
