// What the viewer keeps in the browser: its device key pair (CryptoKey objects, stored by
// structured clone, so the private key stays non-extractable) and the account it enrolled in.
import { fromKeys, newKeyPair, type Identity } from "./identity.js";

const DB_NAME = "wayfern-viewer";
const STORE = "state";

function openDb(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(DB_NAME, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(STORE);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

async function get<T>(key: string): Promise<T | undefined> {
  const db = await openDb();
  return new Promise((resolve, reject) => {
    const request = db.transaction(STORE).objectStore(STORE).get(key);
    request.onsuccess = () => resolve(request.result as T | undefined);
    request.onerror = () => reject(request.error);
  });
}

async function put(key: string, value: unknown): Promise<void> {
  const db = await openDb();
  return new Promise((resolve, reject) => {
    const tx = db.transaction(STORE, "readwrite");
    tx.objectStore(STORE).put(value, key);
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
  });
}

export async function loadIdentity(): Promise<Identity> {
  const saved = await get<{ privateKey: CryptoKey; publicKey: CryptoKey }>("identity");
  if (saved) return fromKeys(saved.privateKey, saved.publicKey);
  const pair = await newKeyPair();
  await put("identity", { privateKey: pair.privateKey, publicKey: pair.publicKey });
  return fromKeys(pair.privateKey, pair.publicKey);
}

export interface Enrolment {
  email: string;
  account: string;
}

export async function loadEnrolment(): Promise<Enrolment | null> {
  return (await get<Enrolment | null>("enrolment")) ?? null;
}

export async function saveEnrolment(enrolment: Enrolment | null): Promise<void> {
  await put("enrolment", enrolment);
}
