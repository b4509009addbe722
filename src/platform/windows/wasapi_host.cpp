/*
 * Lists the active audio endpoints and opens capture or render streams on them. WasapiHost makes a
 * new enumerator for each query and wraps every endpoint, with its direction and a copy of the
 * host options, in a WasapiDevice. The device answers format questions from the engine's mix
 * format, which it reads afresh each time. For a stream it only fills in a request, and
 * win::open_stream does the rest. COM is set up per thread, so ensure_com comes before the first
 * COM call of a query.
 */
#include "platform/windows/wasapi_host.h"

#include <mmdeviceapi.h>
#include <audioclient.h>
#include <propsys.h>
#include <ksmedia.h>
#include <mmreg.h>

#include <algorithm>

#include "base/wide_text_windows.h"
#include "platform/windows/com.h"
#include "platform/windows/wasapi_stream.h"

namespace voxhaven::platform {
namespace {

using audio::DefaultConfig;
using audio::DevicePtr;
using audio::Result;
using audio::SampleFormat;
using audio::SupportedConfigRange;
using win::Com;
using win::ensure_com;
using win::hresult_text;

// The shared-mode engine converts rate and format for every stream
// (AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM), so each format is offered over the whole
// rate range; the engine then runs all its streams at one rate.
constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 192000;

// PKEY_Device_FriendlyName: "Speakers (Realtek(R) Audio)", the name Windows shows.
const PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
const GUID kSubtypePcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubtypeFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

std::unexpected<std::string> failure(HRESULT result) {
  return std::unexpected(hresult_text(result));
}

// The sample format of a mix format; nothing for one the engine has no name for.
std::optional<SampleFormat> sample_format(const WAVEFORMATEX& wave) {
  bool is_float = wave.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  bool is_pcm = wave.wFormatTag == WAVE_FORMAT_PCM;
  // SubFormat may be read only when the format carries the 22 extra bytes (2 + 4 + 16) of
  // WAVEFORMATEXTENSIBLE. A shorter one leaves both flags false and ends with no format.
  if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE && wave.cbSize >= 22) {
    const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(wave);
    is_float = IsEqualGUID(ext.SubFormat, kSubtypeFloat);
    is_pcm = IsEqualGUID(ext.SubFormat, kSubtypePcm);
  }
  if (is_float && wave.wBitsPerSample == 32) return SampleFormat::F32;
  if (is_float && wave.wBitsPerSample == 64) return SampleFormat::F64;
  if (is_pcm) {
    // This is the size of a sample's container: 24 valid bits in a 32-bit container count as I32,
    // while packed 24-bit samples have no name here.
    switch (wave.wBitsPerSample) {
      case 8: return SampleFormat::U8;
      case 16: return SampleFormat::I16;
      case 32: return SampleFormat::I32;
      default: break;
    }
  }
  return std::nullopt;
}

// What the device needs from the engine's mix format. An empty format is no error yet: ranges()
// ignores it and only default_config() refuses it. A period of 0 means the engine did not tell.
struct MixFormat {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::optional<SampleFormat> format;
  std::uint32_t min_period_frames = 0;
};

// One endpoint, used in one direction. Asked about the other direction, it gives an empty list of
// configs, but an error for a default config or a stream.
class WasapiDevice final : public audio::Device {
 public:
  WasapiDevice(Com<IMMDevice> device, bool capture, const WasapiHostOptions& options)
      : device_(std::move(device)), capture_(capture), options_(options) {}

  Result<std::string> name() const override {
    ensure_com();
    Com<IPropertyStore> store;
    HRESULT hr = device_->OpenPropertyStore(STGM_READ, store.put());
    if (FAILED(hr)) return failure(hr);
    PROPVARIANT value;
    PropVariantInit(&value);
    hr = store->GetValue(kFriendlyName, &value);
    if (FAILED(hr)) return failure(hr);
    // Starts as the error and is replaced only by a real string, since GetValue also succeeds with
    // an empty value when the property is absent.
    Result<std::string> result = std::unexpected(std::string("The device has no name"));
    if (value.vt == VT_LPWSTR && value.pwszVal != nullptr) result = wide::to_utf8(value.pwszVal);
    // Frees the string that value.pwszVal points to, so the conversion to UTF-8 has to come first.
    PropVariantClear(&value);
    return result;
  }
  bool is_input() const override { return capture_; }
  bool is_output() const override { return !capture_; }

  Result<std::vector<SupportedConfigRange>> supported_input_configs() const override {
    if (!capture_) return std::vector<SupportedConfigRange>{};
    return ranges();
  }
  Result<std::vector<SupportedConfigRange>> supported_output_configs() const override {
    if (capture_) return std::vector<SupportedConfigRange>{};
    return ranges();
  }
  Result<DefaultConfig> default_input_config() const override {
    if (!capture_) return std::unexpected(std::string("Not a capture device"));
    return default_config();
  }
  Result<DefaultConfig> default_output_config() const override {
    if (capture_) return std::unexpected(std::string("Not a render device"));
    return default_config();
  }

  Result<std::unique_ptr<audio::Stream>> build_input_stream(
      const audio::StreamConfig& config, SampleFormat format, audio::InputDataCallback on_data,
      audio::ErrorCallback on_error) override {
    if (!capture_) return std::unexpected(std::string("Not a capture device"));
    auto request = base_request(config, format, std::move(on_error));
    // base_request leaves both data callbacks unset; each build method sets the one that matches
    // the device's direction.
    request.on_input = std::move(on_data);
    return win::open_stream(std::move(request));
  }
  Result<std::unique_ptr<audio::Stream>> build_output_stream(
      const audio::StreamConfig& config, SampleFormat format, audio::OutputDataCallback on_data,
      audio::ErrorCallback on_error) override {
    if (capture_) return std::unexpected(std::string("Not a render device"));
    auto request = base_request(config, format, std::move(on_error));
    request.on_output = std::move(on_data);
    return win::open_stream(std::move(request));
  }

 private:
  Result<MixFormat> mix_format() const {
    ensure_com();
    Com<IAudioClient> client;
    HRESULT hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
    if (FAILED(hr)) return failure(hr);
    WAVEFORMATEX* wave = nullptr;
    if (FAILED(hr = client->GetMixFormat(&wave)) || wave == nullptr) return failure(hr);
    // Everything needed is copied out here, because the format block belongs to the caller and is
    // freed next.
    MixFormat mix{wave->nChannels, static_cast<std::uint32_t>(wave->nSamplesPerSec),
                  sample_format(*wave), 0};
    CoTaskMemFree(wave);
    REFERENCE_TIME default_period = 0, minimum_period = 0;
    // Periods come in units of 100 nanoseconds, 10,000,000 to the second: 30,000 units (3 ms) at
    // 48,000 Hz give 144 frames, rounded down. If the call fails, the period stays 0 and the mix
    // format is still returned.
    if (SUCCEEDED(client->GetDevicePeriod(&default_period, &minimum_period)))
      mix.min_period_frames = static_cast<std::uint32_t>(minimum_period * mix.rate / 10'000'000);
    return mix;
  }
  Result<std::vector<SupportedConfigRange>> ranges() const {
    auto mix = mix_format();
    if (!mix) return std::unexpected(mix.error());
    // An unknown period of 0 becomes 16 frames, and 144 stays 144 if the maximum allows it.
    // std::clamp requires max_buffer_frames to be at least 16.
    const std::uint32_t min_frames =
        std::clamp<std::uint32_t>(mix->min_period_frames, 16, options_.max_buffer_frames);
    std::vector<SupportedConfigRange> out;
    // Both formats are offered whatever the mix format is, as the engine converts them. The
    // channel count is not widened: both ranges carry the mix's own.
    for (auto format : {SampleFormat::F32, SampleFormat::I16})
      out.push_back({mix->channels, kMinRate, kMaxRate,
                     SupportedConfigRange::Frames{min_frames, options_.max_buffer_frames}, format});
    return out;
  }
  Result<DefaultConfig> default_config() const {
    auto mix = mix_format();
    if (!mix) return std::unexpected(mix.error());
    // A default must name one exact format, so an unnamed one is an error here although ranges()
    // still succeeds.
    if (!mix->format)
      return std::unexpected(std::string("The device's mix format has no sample format name"));
    return DefaultConfig{mix->channels, mix->rate, *mix->format};
  }
  win::StreamRequest base_request(const audio::StreamConfig& config, SampleFormat format,
                                  audio::ErrorCallback on_error) const {
    win::StreamRequest request;
    request.device = device_;
    request.capture = capture_;
    request.config = config;
    request.format = format;
    request.render_queue_blocks = options_.render_queue_blocks;
    request.pro_audio_thread = options_.pro_audio_threads;
    request.on_error = std::move(on_error);
    return request;
  }

  Com<IMMDevice> device_;
  bool capture_;
  WasapiHostOptions options_;
};

class WasapiHost final : public audio::Host {
 public:
  explicit WasapiHost(WasapiHostOptions options) : options_(options) {}

  DevicePtr default_input_device() override { return default_device(eCapture); }
  DevicePtr default_output_device() override { return default_device(eRender); }
  Result<std::vector<DevicePtr>> input_devices() override { return devices(eCapture); }
  Result<std::vector<DevicePtr>> output_devices() override { return devices(eRender); }

 private:
  static Result<Com<IMMDeviceEnumerator>> enumerator() {
    ensure_com();
    Com<IMMDeviceEnumerator> out;
    // Nothing is cached between queries, so a device plugged in later appears in the next listing.
    const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                        __uuidof(IMMDeviceEnumerator), out.put_void());
    if (FAILED(hr)) return failure(hr);
    return out;
  }
  DevicePtr default_device(EDataFlow flow) {
    auto devices = enumerator();
    if (!devices) return nullptr;
    Com<IMMDevice> device;
    // Asks for the console role's default, which can differ from the one for communications. Null
    // covers both a failed call and a system without such a device; the caller cannot tell them
    // apart.
    if (FAILED((*devices)->GetDefaultAudioEndpoint(flow, eConsole, device.put()))) return nullptr;
    return std::make_shared<WasapiDevice>(std::move(device), flow == eCapture, options_);
  }
  Result<std::vector<DevicePtr>> devices(EDataFlow flow) {
    auto devices = enumerator();
    if (!devices) return std::unexpected(devices.error());
    Com<IMMDeviceCollection> collection;
    // Disabled and unplugged endpoints are left out; with no active ones, the result is an empty
    // list, not an error.
    HRESULT hr = (*devices)->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.put());
    if (FAILED(hr)) return failure(hr);
    UINT count = 0;
    if (FAILED(hr = collection->GetCount(&count))) return failure(hr);
    std::vector<DevicePtr> out;
    for (UINT i = 0; i < count; ++i) {
      Com<IMMDevice> device;
      // One endpoint that cannot be read fails the whole listing, so callers never get a partial
      // one.
      if (FAILED(hr = collection->Item(i, device.put()))) return failure(hr);
      out.push_back(std::make_shared<WasapiDevice>(std::move(device), flow == eCapture, options_));
    }
    return out;
  }

  WasapiHostOptions options_;
};

}  // namespace

std::shared_ptr<audio::Host> make_wasapi_host(WasapiHostOptions options) {
  // Only stores the options; COM is first touched by a query, on the thread that makes it.
  return std::make_shared<WasapiHost>(options);
}

std::uint64_t wasapi_underrun_count() { return win::underrun_count(); }

}  // namespace voxhaven::platform
