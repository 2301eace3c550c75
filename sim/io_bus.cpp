/*
 * Routes each port or MMIO access to the device whose range contains the address, passing the
 * offset and the access width. Each bus has its own mapping table and lock, inherited from Bus.
 * Find holds the lock only during the lookup, so device code runs without it and may itself use
 * the bus.
 */
#include "sim/io_bus.h"

#include <cstring>

namespace sim {

void Bus::Attach(uint64_t base, uint64_t length, IoDevice &device) {
  std::lock_guard<std::mutex> guard(lock_);
  mappings_.push_back({base, length, &device});
}

IoDevice &Bus::Attach(uint64_t base, uint64_t length, std::unique_ptr<IoDevice> device) {
  IoDevice &ref = *device;
  {
    // Released before the non-owning Attach locks again, because std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(lock_);
    owned_.push_back(std::move(device));
  }
  Attach(base, length, ref);
  return ref;
}

IoDevice &Bus::Attach(uint64_t base, uint64_t length, CallbackDevice::ReadFn read, CallbackDevice::WriteFn write) {
  return Attach(base, length, std::make_unique<CallbackDevice>(std::move(read), std::move(write)));
}

void Bus::Detach(const IoDevice &device) {
  std::lock_guard<std::mutex> guard(lock_);
  // Drops every range of the device, but one held in owned_ stays alive until the bus is
  // destroyed.
  std::erase_if(mappings_, [&](const Mapping &m) { return m.device == &device; });
}

IoDevice *Bus::Find(uint64_t address, uint64_t *offset) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = mappings_.rbegin(); it != mappings_.rend(); ++it) {
    // Subtracting avoids the wrap-around that base + length could have. With base 0x3F8 and length
    // 8, 0x3FF gives offset 7 and matches; 0x400 gives 8 and does not.
    if (address >= it->base && address - it->base < it->length) {
      if (offset != nullptr) *offset = address - it->base;
      return it->device;
    }
  }
  return nullptr;
}

uint8_t PortBus::In8(uint16_t port) const {
  uint64_t offset = 0;
  IoDevice *device = Find(port, &offset);
  return device == nullptr ? 0xFF : static_cast<uint8_t>(device->Read(offset, 1));
}

void PortBus::Out8(uint16_t port, uint8_t value) const {
  uint64_t offset = 0;
  if (IoDevice *device = Find(port, &offset)) device->Write(offset, 1, value);
}

// Unclaimed MMIO is host memory at the same address: volatile accesses so that the compiler
// keeps every read and write, as it would for a device register.
uint32_t MmioBus::Read32(uint64_t address) const {
  uint64_t offset = 0;
  // The first byte's address alone picks the device, so an access running past the end of its
  // range still goes to it whole.
  if (IoDevice *device = Find(address, &offset)) return static_cast<uint32_t>(device->Read(offset, 4));
  return *reinterpret_cast<const volatile uint32_t *>(address);
}

void MmioBus::Write32(uint64_t address, uint32_t value) const {
  uint64_t offset = 0;
  if (IoDevice *device = Find(address, &offset)) {
    device->Write(offset, 4, value);
    return;
  }
  *reinterpret_cast<volatile uint32_t *>(address) = value;
}

uint64_t MmioBus::Read64(uint64_t address) const {
  uint64_t offset = 0;
  if (IoDevice *device = Find(address, &offset)) return device->Read(offset, 8);
  return *reinterpret_cast<const volatile uint64_t *>(address);
}

void MmioBus::Write64(uint64_t address, uint64_t value) const {
  uint64_t offset = 0;
  if (IoDevice *device = Find(address, &offset)) {
    device->Write(offset, 8, value);
    return;
  }
  *reinterpret_cast<volatile uint64_t *>(address) = value;
}

} // namespace sim
