// The port I/O bus and the MMIO bus that devices attach to. A device answers reads and
// writes over an address range; offsets passed to it are relative to the range base. The
// buses are shared by all processors of a machine (a device that is per processor, like the
// local APIC, asks sim::Current() which processor is accessing it).
//  - Ports: an unclaimed port reads 0xFF (floating bus); writes to it are dropped.
//  - MMIO: an unclaimed address is ordinary host memory (identity mapping), read and
//    written in place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

class IoDevice {
public:
  virtual ~IoDevice() = default;
  // size is the access width in bytes (1, 2, 4 or 8).
  virtual uint64_t Read(uint64_t offset, unsigned size) = 0;
  virtual void Write(uint64_t offset, unsigned size, uint64_t value) = 0;
};

// A device made of two callbacks, for small test doubles.
class CallbackDevice : public IoDevice {
public:
  using ReadFn = std::function<uint64_t(uint64_t offset, unsigned size)>;
  using WriteFn = std::function<void(uint64_t offset, unsigned size, uint64_t value)>;
  CallbackDevice(ReadFn read, WriteFn write) : read_(std::move(read)), write_(std::move(write)) {}
  uint64_t Read(uint64_t offset, unsigned size) override { return read_ ? read_(offset, size) : 0; }
  void Write(uint64_t offset, unsigned size, uint64_t value) override {
    if (write_) write_(offset, size, value);
  }

private:
  ReadFn read_;
  WriteFn write_;
};

class Bus {
public:
  // Non-owning: the device must outlive its attachment (or be detached first).
  void Attach(uint64_t base, uint64_t length, IoDevice &device);
  // Owning.
  IoDevice &Attach(uint64_t base, uint64_t length, std::unique_ptr<IoDevice> device);
  IoDevice &Attach(uint64_t base, uint64_t length, CallbackDevice::ReadFn read, CallbackDevice::WriteFn write);
  void Detach(const IoDevice &device);
  // The device claiming address, with the offset into its range; null when unclaimed.
  // Later attachments win over earlier overlapping ones.
  IoDevice *Find(uint64_t address, uint64_t *offset) const;

private:
  struct Mapping {
    uint64_t base, length;
    IoDevice *device;
  };
  mutable std::mutex lock_;
  std::vector<Mapping> mappings_;
  std::vector<std::unique_ptr<IoDevice>> owned_;
};

class PortBus : public Bus {
public:
  uint8_t In8(uint16_t port) const;
  void Out8(uint16_t port, uint8_t value) const;
};

class MmioBus : public Bus {
public:
  uint32_t Read32(uint64_t address) const;
  void Write32(uint64_t address, uint32_t value) const;
  uint64_t Read64(uint64_t address) const;
  void Write64(uint64_t address, uint64_t value) const;
};

} // namespace sim
