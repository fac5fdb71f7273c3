// The settings tab "api-keys" is the smart-routing price list.
export { SmartRoutingPanel as SmartRoutingList } from "../../../pages/settings/tabs/smartRouting/SmartRoutingPanel";
