// Enrolment of this browser's device in an account, and its withdrawal, over the account API of
// the server that served this page.
import { toBase64, utf8 } from "./bytes.js";
import { sign, type Identity } from "./identity.js";
import { ENROL_LABEL, UNENROL_LABEL } from "./labels.js";

export interface AccountAnswer {
  ok: boolean;
  status: number;
  code: string;
  error: string;
  email: string;
  account: string;
}

async function post(action: string, body: Record<string, unknown>): Promise<{ answer: AccountAnswer; date: number | null }> {
  let response: Response;
  try {
    response = await fetch(`/api/${action}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Wayfern": "1" },
      body: JSON.stringify(body),
    });
  } catch {
    return {
      answer: { ok: false, status: 0, code: "", error: "Could not reach the server. Check the internet connection.", email: "", account: "" },
      date: null,
    };
  }
  let json: Record<string, unknown> = {};
  try {
    const parsed = await response.json();
    if (parsed && typeof parsed === "object") json = parsed;
  } catch {
    // An unreadable body reads as an empty answer.
  }
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const date = Date.parse(response.headers.get("Date") ?? "");
  return {
    answer: {
      ok: response.status === 200,
      status: response.status,
      code: text(json.code),
      error: text(json.error) || (response.status === 200 ? "" : "Could not sign in."),
      email: text(json.email),
      account: text(json.account),
    },
    date: Number.isNaN(date) ? null : date / 1000,
  };
}

// Signs in with e-mail and password (and a new password when the old one must change),
// following the server's clock once when it says ours is off.
export async function enrol(identity: Identity, name: string, email: string, password: string, newPassword: string): Promise<AccountAnswer> {
  email = email.trim().toLowerCase();
  if (email === "" || password === "") {
    return { ok: false, status: 0, code: "", error: "Enter your email and password.", email: "", account: "" };
  }
  let correction = 0;
  for (let attempt = 0; attempt < 2; attempt++) {
    const ts = Math.floor(Date.now() / 1000 + correction);
    const sig = await sign(identity, utf8(`${ENROL_LABEL}|${email}|${ts}`));
    const body: Record<string, unknown> = { email, name, password, pub: toBase64(identity.pub), sig: toBase64(sig), ts };
    if (newPassword !== "") body.newPassword = newPassword;
    const { answer, date } = await post("enroll", body);
    if (answer.ok) return { ...answer, email: answer.email || email };
    if (answer.code !== "clock" || attempt > 0 || date === null) return answer;
    correction = date - Date.now() / 1000;
  }
  return { ok: false, status: 0, code: "", error: "Could not sign in.", email: "", account: "" };
}

export async function unenrol(identity: Identity): Promise<void> {
  const ts = Math.floor(Date.now() / 1000);
  const sig = await sign(identity, utf8(`${UNENROL_LABEL}|${ts}`));
  await post("unenroll", { pub: toBase64(identity.pub), sig: toBase64(sig), ts });
}
