// A row of tabs that chooses a section's sub-view.

export interface Tab {
  id: string;
  label: string;
}

export function SubTabs(props: { tabs: Tab[]; current: string; onChoose: (id: string) => void; label?: string }) {
  return (
    <div class="subtabs" role="tablist" aria-label={props.label}>
      {props.tabs.map((tab) => (
        <button
          type="button"
          role="tab"
          key={tab.id}
          class={tab.id === props.current ? 'subtab current' : 'subtab'}
          aria-selected={tab.id === props.current}
          onClick={() => props.onChoose(tab.id)}
        >
          {tab.label}
        </button>
      ))}
    </div>
  );
}
