// The page names of other families that belong to the external application's channels.
#include "services/HVPageDataServicesImpl.h"
#include "services/HVPageSession.h"
#include "services/HVSystemPageServices.h"

void HVPageDataServicesImpl::setParameters(const std::string& parameters) {
  session_.channel.setParameters(parameters);
}

void HVSystemPageServices::hide() { session_.layout.hide(); }

void HVSystemPageServices::show() { session_.layout.show(); }
