// Reading the shared store from a view: the view draws again whenever the store changes.

import { useEffect, useState } from 'preact/hooks';
import type { AppState, AppStore } from './state';

export function useAppState(store: AppStore): AppState {
  const [state, setState] = useState(store.get());
  useEffect(() => {
    setState(store.get());
    return store.subscribe(setState);
  }, [store]);
  return state;
}
