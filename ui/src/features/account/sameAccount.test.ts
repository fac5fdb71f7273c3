import { describe, expect, it } from "vitest";
import { accountKey, sameAccount } from "./sameAccount";

const A = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
const B = "0x8617E340B3D01FA5F11F306F4090FD50E238070D";

describe("the same account", () => {
  it.each<[string, string | null | undefined, string | null | undefined, boolean]>([
    ["one address", A, A, true],
    ["one address in two cases", A, A.toLowerCase(), true],
    ["one address in upper case", A.toUpperCase().replace("0X", "0x"), A, true],
    ["two addresses", A, B, false],
    ["an address and none", A, null, false],
    ["none and an address", undefined, A, false],
    ["an address and an empty one", A, "", false],
    ["two empty addresses", "", "", false],
    ["two missing addresses", null, null, false],
  ])("%s: %s", (_, a, b, same) => {
    expect(sameAccount(a, b)).toBe(same);
    expect(sameAccount(b, a)).toBe(same);
  });

  it("stores an address in the form every spelling of it shares", () => {
    expect(accountKey(A)).toBe(accountKey(A.toLowerCase()));
    expect(accountKey(A)).toBe("0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
  });
});
