import { describe, expect, it } from "vitest";
import { friendlyGatewayError, RETRY_BLOCK_A, RETRY_BLOCK_B, templateAck } from "./texts";

const P = "任务处理失败: ";

describe("friendlyGatewayError", () => {
  it.each([
    ["refused (Windows)", "tcp connect error: os error 10061", "当前的智能体不在线，请在 Panel 中重新上线智能体。"],
    ["refused, no prefix even with one", "Failed to send request to gateway: Connection refused", "当前的智能体不在线，请在 Panel 中重新上线智能体。"],
    ["refused (node)", "connect ECONNREFUSED 127.0.0.1:18789", "当前的智能体不在线，请在 Panel 中重新上线智能体。"],
    ["stream time-out is rule 2, not rule 4", "Stream timed out: no data received for 300 seconds", `${P}连接中断，未收到 AI 的响应。${RETRY_BLOCK_A}`],
    ["no data received", "no data received for 12 seconds", `${P}连接中断，未收到 AI 的响应。${RETRY_BLOCK_A}`],
    ["reset", "read: connection reset by peer", `${P}网络连接中断。${RETRY_BLOCK_A}`],
    ["time-out", "request timeout", `${P}请求超时，AI 服务响应时间过长。${RETRY_BLOCK_B}`],
    ["time out with a blank", "Upstream TIME OUT", `${P}请求超时，AI 服务响应时间过长。${RETRY_BLOCK_B}`],
    ["rate limit", "Gateway returned 429 Too Many Requests", `${P}请求过于频繁，请等待几秒后再试。`],
    ["expired login", "Token expired", `${P}登录已过期，请在设置中重新登录。`],
    ["invalid login", "invalid token", `${P}登录凭证无效，请重新登录。`],
    ["unauthorised", "Gateway returned 401 Unauthorized: {}", `${P}AI 服务认证失败，请在设置中检查登录状态或 API 密钥。`],
    ["bad key", "Invalid API key provided", `${P}AI 服务认证失败，请在设置中检查登录状态或 API 密钥。`],
    ["points", "Insufficient points for this call", `${P}积分不足或未授权，请充值或授权后重试。`],
    ["allowance (Chinese)", "授权额度不足", `${P}积分不足或未授权，请充值或授权后重试。`],
    ["overloaded", "Gateway returned 503 Service Unavailable", `${P}AI 服务暂时繁忙，请稍后重试。`],
    ["anything else", "boom", `${P}boom`],
  ])("%s", (_name, error, expected) => {
    expect(friendlyGatewayError(error, P)).toBe(expected);
  });

  it("cuts an unmatched text to 120 characters and adds ...", () => {
    const long = "x".repeat(200);
    expect(friendlyGatewayError(long)).toBe(`${"x".repeat(120)}...`);
    expect(friendlyGatewayError("y".repeat(120))).toBe("y".repeat(120));
  });
});

describe("templateAck", () => {
  it.each([
    ["[media attached: a.png (image/png) | data:image/png;base64,AA]", "收到，我看看图片\n"],
    ["x video/mp4", "收到，我看看视频\n"],
    ["x audio/wav", "收到，我听一下\n"],
    ["x application/vnd.ms-excel", "收到，我看看文件\n"],
    ["x application/pdf", "收到，我看看文件\n"],
    ["x application/json", null],
    ["hello", null],
  ])("%s", (text, expected) => {
    expect(templateAck(text)).toBe(expected);
  });
});
