// The page names of other families that belong to the external application's channels.
#include "services/HVApplicationWindowLayout.h"
#include "services/HVCommandChannel.h"
#include "services/HVPageDataServicesImpl.h"
#include "services/HVSystemPageServices.h"

void HVPageDataServicesImpl::setParameters(const std::string& parameters) {
  HVCommandChannel::shared().setParameters(parameters);
}

void HVSystemPageServices::hide() { HVApplicationWindowLayout::shared().hide(); }

void HVSystemPageServices::show() { HVApplicationWindowLayout::shared().show(); }
