import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BridgeCheck } from "./pages/bridgeCheck/BridgeCheck";
import "./styles.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BridgeCheck />
  </StrictMode>,
);
