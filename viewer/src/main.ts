// The viewer page: sign-in, the account's computers, admission and the session view.
import { enrol, unenrol } from "./account.js";
import { pairingCode, rejectSentence, unattendedKey, unattendedProof } from "./admission.js";
import { fromBase64, toBase64, toHex } from "./bytes.js";
import type { Message } from "./envelope.js";
import type { Identity } from "./identity.js";
import { attachKeyboard } from "./keys.js";
import { agentButton, pictureFraction, wheelMessage } from "./pointer.js";
import { MAX_CLIP_BYTES } from "./clip_parts.js";
import { decodesH264, Session } from "./session.js";
import { Signalling, type HostEntry } from "./signalling.js";
import { loadEnrolment, loadIdentity, saveEnrolment } from "./store.js";

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const sections = ["signin", "hosts", "waiting", "session"] as const;

function show(section: (typeof sections)[number]): void {
  for (const s of sections) $(s).hidden = s !== section;
}

function say(text: string): void {
  $("message").textContent = text;
}

// The picture is H.264 only: without a decoder the session could never show anything.
const NO_H264 =
  "This browser cannot decode H.264 video, which the remote computer sends: in Firefox, turn on the OpenH264 plug-in (Add-ons and themes, Plugins), or use another browser.";
const BAD_ANSWER =
  "The remote computer ended the session because this browser accepted none of its video; it sends H.264, which this browser may be unable to decode.";

const VIEWER_NAME = `Browser on ${navigator.platform || "this computer"}`;

interface Attempt {
  host: HostEntry;
  sid: string;
  password: string;
}

let identity: Identity;
let signalling: Signalling | null = null;
let attempt: Attempt | null = null;
let session: Session | null = null;
let hosts: HostEntry[] = [];
let hostsTimer = 0;

async function start(): Promise<void> {
  identity = await loadIdentity();
  const enrolment = await loadEnrolment();
  if (enrolment) signedIn(enrolment.email, enrolment.account);
  else show("signin");
}

function signedIn(email: string, account: string): void {
  $("account").textContent = account ? `${email} (${account})` : email;
  $("signout").hidden = false;
  show("hosts");
  signalling?.stop();
  signalling = new Signalling(identity, VIEWER_NAME, {
    state: (state, detail) => {
      $("link-state").textContent =
        state === "online" ? "" : state === "refused" ? `The server refused this browser (${detail}).` : `Connecting to the server…`;
      if (detail === "not-signed-in") void signOut("This browser is no longer signed in. Sign in again.");
    },
    hosts: (list) => {
      hosts = list;
      renderHosts();
    },
    ice: () => undefined,
    message: (from, pub, body) => void hostMessage(from, pub, body),
  });
  void signalling.start();
  clearInterval(hostsTimer);
  hostsTimer = window.setInterval(() => signalling?.requestHosts(), 5000);
}

function renderHosts(): void {
  const list = $("host-list");
  list.replaceChildren();
  if (hosts.length === 0) {
    const empty = document.createElement("li");
    empty.textContent = "No computers in this account yet.";
    list.append(empty);
  }
  for (const host of hosts) {
    const item = document.createElement("li");
    const name = document.createElement("span");
    name.textContent = host.name;
    name.className = host.online ? "online" : "offline";
    name.title = host.online ? "On line" : "Off line";
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = "Connect";
    button.disabled = !host.online;
    button.onclick = () => void connect(host);
    item.append(name, button);
    list.append(item);
  }
}

async function connect(host: HostEntry): Promise<void> {
  say("");
  endSession();
  if (!decodesH264()) {
    say(NO_H264);
    return;
  }
  const sid = toHex(crypto.getRandomValues(new Uint8Array(8)));
  attempt = { host, sid, password: $<HTMLInputElement>("unattended").value };
  await signalling?.send(host.id, { t: "connect", sid, name: VIEWER_NAME, caps: ["displays", "audio"] });
  say(`Connecting to ${host.name}…`);
}

async function hostMessage(from: string, pub: Uint8Array, body: Message): Promise<void> {
  const sid = typeof body.sid === "string" ? body.sid : "";
  if (!attempt || sid !== attempt.sid || from !== attempt.host.id) return;
  switch (body.t) {
    case "challenge": {
      const nonce = fromBase64(typeof body.nonce === "string" ? body.nonce : "");
      if (!nonce) return;
      const auth: Message = { t: "auth", sid };
      const salt = fromBase64(typeof body.salt === "string" ? body.salt : "");
      if (attempt.password !== "" && body.unattended === true && salt) {
        const key = await unattendedKey(attempt.password, salt);
        auth.proof = toBase64(await unattendedProof(key, nonce, identity.pub, new Uint8Array(pub)));
      } else {
        if (attempt.password !== "") say("Unattended access is not open to this browser; the person there is asked instead.");
        $("waiting-name").textContent = typeof body.name === "string" ? body.name : attempt.host.name;
        $("code").textContent = await pairingCode(identity.pub, new Uint8Array(pub), nonce);
      }
      await signalling?.send(from, auth);
      break;
    }
    case "waiting":
      show("waiting");
      break;
    case "reject":
      endSession();
      attempt = null;
      show("hosts");
      say(body.reason === "bad-answer" ? BAD_ANSWER : rejectSentence(typeof body.reason === "string" ? body.reason : ""));
      break;
    case "bye":
      endSession();
      attempt = null;
      show("hosts");
      say("The session ended.");
      break;
    case "offer":
      if (typeof body.sdp !== "string") return;
      openSession(sid);
      await session!.offer(body.sdp).catch(() => {
        endSession();
        say("The remote computer's offer could not be used.");
      });
      break;
    case "ice":
      if (!session) openSession(sid);
      await session!.candidate(body);
      break;
  }
}

function openSession(sid: string): void {
  if (session) return;
  const host = attempt!.host;
  session = new Session(sid, signalling?.ice ?? [], {
    send: (message) => void signalling?.send(host.id, message),
    videos: (videos) => showVideos(videos),
    info: (info) => {
      say("");
      document.title = `${info.name || host.name} – Wayfern`;
    },
    cursor: (css) => {
      for (const video of $("stage").querySelectorAll("video")) video.style.cursor = css;
    },
    clipboard: (text) => {
      $<HTMLTextAreaElement>("clip-in").value = text;
      navigator.clipboard?.writeText(text).catch(() => undefined);
    },
    controlOpen: () => $("stage").focus(),
    stats: (text) => ($("stats").textContent = text),
  });
  session.pc.onconnectionstatechange = () => {
    if (session?.pc.connectionState === "failed") {
      endSession();
      show("hosts");
      say("The connection to the remote computer was lost.");
    }
  };
  show("session");
  $("sound").textContent = "Turn sound on";
}

function showVideos(videos: HTMLVideoElement[]): void {
  const stage = $("stage");
  const select = $<HTMLSelectElement>("display");
  for (const video of videos) {
    if (video.parentElement !== stage) {
      stage.append(video);
      attachPointer(video);
    }
  }
  while (select.options.length < videos.length) {
    select.add(new Option(`Display ${select.options.length + 1}`, String(select.options.length)));
  }
  layout();
}

function layout(): void {
  const side = $<HTMLInputElement>("side-by-side").checked;
  const chosen = Number($<HTMLSelectElement>("display").value || 0);
  $("stage")
    .querySelectorAll("video")
    .forEach((video, i) => (video.hidden = !side && i !== chosen));
}

function attachPointer(video: HTMLVideoElement): void {
  const disp = Number(video.dataset.display);
  const position = (event: MouseEvent) =>
    pictureFraction(video.getBoundingClientRect(), video.videoWidth, video.videoHeight, event.clientX, event.clientY);
  video.addEventListener("pointermove", (event) => {
    const at = position(event);
    if (at) session?.sendControl({ t: "mm", x: at.x, y: at.y, disp });
    else session?.sendControl({ t: "mout" });
  });
  const button = (down: boolean) => (event: PointerEvent) => {
    const at = position(event);
    if (!at) return;
    event.preventDefault();
    if (down) $("stage").focus();
    session?.sendControl({ t: "mb", x: at.x, y: at.y, b: agentButton(event.button), d: down, disp });
  };
  video.addEventListener("pointerdown", button(true));
  video.addEventListener("pointerup", button(false));
  video.addEventListener("pointerleave", () => session?.sendControl({ t: "mout" }));
  video.addEventListener("contextmenu", (event) => event.preventDefault());
  video.addEventListener(
    "wheel",
    (event) => {
      event.preventDefault();
      const message = wheelMessage(event.deltaX, event.deltaY, event.deltaMode);
      if (message) session?.sendControl(message);
    },
    { passive: false },
  );
}

function sendClip(text: string): void {
  if (!session) return;
  if (new TextEncoder().encode(text).length > MAX_CLIP_BYTES) {
    say("That text is too long for the clipboard (at most 1 MB).");
    return;
  }
  if (!session.sendClip(text)) say("That text could not be sent to the remote computer.");
}

function endSession(): void {
  session?.close();
  session = null;
  $("stage").replaceChildren();
  $<HTMLSelectElement>("display").replaceChildren();
  $("stats").textContent = "";
  document.title = "Wayfern viewer";
}

async function signOut(text = ""): Promise<void> {
  if (attempt && session) await signalling?.send(attempt.host.id, { t: "bye", sid: attempt.sid });
  endSession();
  signalling?.stop();
  signalling = null;
  clearInterval(hostsTimer);
  await unenrol(identity).catch(() => undefined);
  await saveEnrolment(null);
  $("account").textContent = "";
  $("signout").hidden = true;
  show("signin");
  say(text);
}

$("signin-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const newPasswordRow = $("new-password-row");
  const answer = await enrol(
    identity,
    VIEWER_NAME,
    $<HTMLInputElement>("email").value,
    $<HTMLInputElement>("password").value,
    newPasswordRow.hidden ? "" : $<HTMLInputElement>("new-password").value,
  );
  if (answer.ok) {
    say("");
    newPasswordRow.hidden = true;
    $<HTMLInputElement>("password").value = "";
    $<HTMLInputElement>("new-password").value = "";
    await saveEnrolment({ email: answer.email, account: answer.account });
    signedIn(answer.email, answer.account);
    return;
  }
  if (answer.code === "must-change" || answer.code === "weak-password") {
    newPasswordRow.hidden = false;
    $<HTMLInputElement>("new-password").required = true;
    $<HTMLInputElement>("new-password").focus();
  }
  say(answer.error);
});

$("signout").addEventListener("click", () => void signOut());
$("cancel").addEventListener("click", async () => {
  if (attempt) await signalling?.send(attempt.host.id, { t: "bye", sid: attempt.sid });
  attempt = null;
  show("hosts");
});
$("disconnect").addEventListener("click", async () => {
  if (attempt) await signalling?.send(attempt.host.id, { t: "bye", sid: attempt.sid });
  endSession();
  attempt = null;
  show("hosts");
  say("You ended the session.");
});
$("display").addEventListener("change", layout);
$("side-by-side").addEventListener("change", layout);
$("fullscreen").addEventListener("click", () => void $("stage").requestFullscreen());
$("sound").addEventListener("click", async () => {
  if (!session) return;
  const button = $("sound");
  if (button.textContent === "Turn sound on") {
    await session.sound.start();
    session.sound.setMuted(false);
    button.textContent = "Mute";
  } else {
    session.sound.setMuted(true);
    button.textContent = "Turn sound on";
  }
});
// Typed text goes over once the typing pauses, not once per key.
let clipTimer = 0;
$("clip-out").addEventListener("input", (event) => {
  clearTimeout(clipTimer);
  const box = event.target as HTMLTextAreaElement;
  clipTimer = window.setTimeout(() => sendClip(box.value), 300);
});
$("stage").addEventListener("paste", (event) => {
  const text = (event as ClipboardEvent).clipboardData?.getData("text/plain");
  if (text) sendClip(text);
});
$("stage").addEventListener("focus", () => {
  navigator.clipboard
    ?.readText()
    .then((text) => {
      if (text && text !== $<HTMLTextAreaElement>("clip-in").value) sendClip(text);
    })
    .catch(() => undefined);
});
attachKeyboard($("stage"), (message) => session?.sendControl(message), () => session !== null);
window.addEventListener("beforeunload", () => {
  if (attempt && session) void signalling?.send(attempt.host.id, { t: "bye", sid: attempt.sid });
});

// Read-only view of the sound for the whole-system tests: frames decoded and the last second.
Object.defineProperty(window, "wayfernSound", {
  value: () => (session ? { decoded: session.sound.decoded, recent: Array.from(session.sound.recent) } : null),
});

void start();
