// The worker script of SeamWorker: a module Web Worker in a page, a worker thread in Node. It
// runs the engine on its own thread and answers the requests its owner posts.
import { serveWorker } from './seam.mjs';

const port =
  typeof WorkerGlobalScope === 'function' && globalThis instanceof WorkerGlobalScope
    ? globalThis
    : (await import('node:worker_threads')).parentPort;
serveWorker(port);
