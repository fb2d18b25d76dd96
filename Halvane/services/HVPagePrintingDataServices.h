// The page's data family with its folder and document calls (GetPath, GetDefaultPath,
// View) on the printing class's open panel, Downloads folder and default applications.
#pragma once

#include "services/HVPageDataServicesImpl.h"
#include "services/HVPagePrinting.h"

class HVPagePrintingDataServices : public HVPageDataServicesImpl {
 public:
  using HVPageDataServicesImpl::HVPageDataServicesImpl;
  std::optional<std::string> getPath() override { return HVPagePrinting::getPath(); }
  std::optional<std::string> defaultPath() override { return HVPagePrinting::defaultPath(); }
  int32_t openPath(const std::string& path) override { return HVPagePrinting::openPath(path); }
};
